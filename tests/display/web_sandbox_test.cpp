// The app where the web-process sandbox cannot run: no new user namespaces, or a full home without a runtime
// folder. It shows its board (or says why not) without the sandbox, and leaves no process behind.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBwrap = "/usr/bin/bwrap";

std::string commOf(pid_t pid) {
  auto name = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

bool zombie(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

std::vector<pid_t> liveProcesses() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (!zombie(pid)) found.push_back(pid);
  }
  return found;
}

// The app's own process below its launcher.
pid_t appBelow(pid_t launcher) {
  for (pid_t pid : liveProcesses()) {
    if (commOf(pid) != "Brell_osk") continue;
    for (pid_t p = pid; p > 1; p = parentOf(p)) {
      if (p == launcher) return pid;
    }
  }
  return -1;
}

// Everything the app started ends up as a child of this test once the app is gone: the test is the subreaper
// of its tree. Whatever is still alive then is listed, and ended (at the latest when the test ends).
class Leftovers {
 public:
  Leftovers() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Leftovers() {
    for (int round = 0; round < 10; ++round) {
      if (endAll().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // What is left once the processes on their way out have ended (a few seconds at most).
  std::vector<std::string> settled() {
    waitUntil([&] { return list(false).empty(); }, 10);
    return list(false);
  }

  std::vector<std::string> endAll() { return list(true); }

 private:
  std::vector<std::string> list(bool end) {
    std::vector<std::string> left;
    for (pid_t pid : liveProcesses()) {
      if (parentOf(pid) != ::getpid()) continue;
      left.push_back(commOf(pid));
      if (end) ::kill(pid, SIGKILL);
    }
    return left;
  }
};

// Whether `launcher` can run a program here; why not, when it cannot.
std::optional<std::string> cannotLaunch(std::vector<std::string> launcher) {
  if (::access(kBwrap, X_OK) != 0) return std::string(kBwrap) + " is missing";
  std::string program = launcher.front();
  launcher.erase(launcher.begin());
  launcher.push_back("/bin/true");
  auto result = runCommand(program, launcher);
  if (result.status != 0) return result.output.empty() ? "bwrap failed" : result.output;
  return std::nullopt;
}

void quitInside(AppUnderTest& app) {
  pid_t inside = appBelow(app.pid());
  ASSERT_GT(inside, 0) << "the app's process below its launcher";
  ::kill(inside, SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value()) << "the app did not quit";
}

TEST(WebSandbox, WithoutNewUserNamespacesTheBoardShowsAndTheLogSaysWhy) {
  // An ordinary user (uid 1000 inside, whoever runs the test) in a user namespace that allows no further one,
  // as Ubuntu 24.04 has it for an app without an AppArmor profile.
  std::vector<std::string> launcher = {kBwrap,
                                       "--dev-bind",
                                       "/",
                                       "/",
                                       "--unshare-user",
                                       "--uid",
                                       "1000",
                                       "--gid",
                                       "1000",
                                       "--disable-userns",
                                       "--die-with-parent",
                                       "--"};
  if (auto why = cannotLaunch(launcher)) GTEST_SKIP() << "no user namespace without nesting here: " << *why;
  Leftovers leftovers;
  {
    AppUnderTest app;
    app.unsetEnv("XDG_RUNTIME_DIR");
    app.setLauncher(launcher);
    app.start();
    ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 60))
        << app.output() << " running=" << app.running();
    EXPECT_TRUE(app.traced("sandbox off"));
    EXPECT_TRUE(webProcessesOf(app.pid()).size() >= 1);
    auto log = app.appLog();
    EXPECT_NE(log.find(" web content sandbox: off, bubblewrap cannot run here (bwrap: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("AppArmor profile in the README"), std::string::npos) << log;
    EXPECT_EQ(log.find("web content sandbox:"), log.rfind("web content sandbox:")) << "one line";
    quitInside(app);
  }
  EXPECT_EQ(leftovers.settled(), std::vector<std::string>{});
}

TEST(WebSandbox, AFullHomeWithoutARuntimeFolderStartsWithoutTheSandboxAndLeavesNoProcess) {
  TempDir mountPoint("brell-full-home");
  // The home becomes a small tmpfs, which a shell fills before it hands over to the app.
  auto fullHome = [&](const fs::path& home) {
    return std::vector<std::string>{kBwrap,
                                    "--dev-bind",
                                    "/",
                                    "/",
                                    "--size",
                                    "4194304",
                                    "--tmpfs",
                                    home.string(),
                                    "--die-with-parent",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "mkdir -p \"$HOME/.config\" \"$HOME/.local/share\" \"$HOME/.cache\"; "
                                    "head -c 16777216 /dev/zero > \"$HOME/fill\" 2>/dev/null; exec \"$0\""};
  };
  if (auto why = cannotLaunch(fullHome(mountPoint.path())))
    GTEST_SKIP() << "no mounting of a tmpfs here: " << *why;
  Leftovers leftovers;
  {
    AppUnderTest app;
    app.unsetEnv("XDG_RUNTIME_DIR");
    app.setLauncher(fullHome(app.home()));
    app.start();
    bool said = waitUntil(
        [&] {
          return app.tracedWith("board load finished http://127.0.0.1:") != "" ||
                 app.tracedWith("label text The board") != "" ||
                 app.tracedWith("label text The disk is full.") != "";
        },
        60);
    ASSERT_TRUE(said) << app.output() << " running=" << app.running();
    EXPECT_TRUE(app.traced("sandbox off")) << app.output();
    EXPECT_TRUE(app.running());
    quitInside(app);
  }
  auto left = leftovers.settled();
  EXPECT_EQ(std::count(left.begin(), left.end(), "bwrap"), 0);
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The launcher's folders of a run that has ended go at the next start; those of the running app stay.
TEST(WebSandbox, AnEndedRunsLauncherFoldersGoAtTheNextStart) {
  Leftovers leftovers;
  AppUnderTest app;
  app.unsetEnv("XDG_RUNTIME_DIR");
  auto folders = app.home() / ".cache/.flatpak";
  auto of = [&](pid_t pid) {
    std::vector<std::string> found;
    for (const auto& name : namesIn(folders)) {
      if (name.rfind("webkit-" + std::to_string(pid) + "-", 0) == 0) found.push_back(name);
    }
    return found;
  };
  pid_t first = -1;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    app.start();
    // The trail goes on from the first run.
    ASSERT_TRUE(waitUntil(
        [&] { return countWith(app.trace(), "board load finished http://127.0.0.1:") == size_t(run) + 1; },
        60))
        << app.output();
    if (!app.traced("sandbox on")) GTEST_SKIP() << "the sandbox cannot run here: " << app.appLog();
    EXPECT_FALSE(of(app.pid()).empty()) << "the running app's folders";
    if (run == 1) {
      EXPECT_EQ(of(first), std::vector<std::string>{}) << "the ended run's folders";
      EXPECT_NE(app.tracedWith("sandbox folder removed webkit-" + std::to_string(first) + "-"), "")
          << app.output();
      EXPECT_FALSE(of(app.pid()).empty()) << "the running app's folders";
    }
    first = app.pid();
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForExit(30).has_value());
    EXPECT_EQ(leftovers.settled(), std::vector<std::string>{}) << "the sandbox launcher's processes end too";
  }
}

}  // namespace
}  // namespace testing_support
