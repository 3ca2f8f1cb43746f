// The test support's guards: what a test started ends and what it made goes, also when the test fails.
#include "tests/support/process_guard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A script that notes its process id in `pidFile` and then runs until killed: SIGTERM does not end it.
std::string stubbornScript(const fs::path& pidFile) {
  return "echo $$ > '" + pidFile.string() + "'.new && mv '" + pidFile.string() + "'.new '" +
         pidFile.string() + "'\ntrap '' TERM\nwhile :; do /bin/sleep 0.1; done\n";
}

std::shared_ptr<platform::Process> spawn(const fs::path& executable, std::vector<std::string> arguments,
                                         std::optional<fs::path> cwd = std::nullopt) {
  platform::SpawnOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.workingDirectory = cwd;
  options.detach = true;
  std::error_code error;
  return platform::Process::spawn(options, error);
}

// The process that wrote `pidFile` (waits for it).
ProcessId written(const fs::path& pidFile) {
  runMainLoopUntil([&] { return !readFile(pidFile).empty(); }, 10);
  auto text = readFile(pidFile);
  return text.empty() ? ProcessId{} : ProcessId::of(std::stoi(text));
}

// What a scope that failed had started and made. Static: a scope checked for a fatal failure may not use the
// test's locals.
struct Left {
  ProcessId child;
  ProcessId orphan;
  fs::path folder;
};
Left left;

// Starts a child under a guard (from outside the folder, so that only the guard can end it) and, from a
// folder with a read-only part, a process of a session of its own that is nobody's child of ours, then fails
// as `fail` says.
void startThenFail(const std::function<void()>& fail) {
  TempDir folder;
  writeFile(folder / "orphan.sh", stubbornScript(folder / "orphan.pid"));
  auto leader = spawn("/bin/sh", {"-c", "setsid /bin/sh '" + (folder / "orphan.sh").string() + "' &"});
  ASSERT_TRUE(leader);
  ProcessGuard leaderGuard(leader);
  ProcessGuard child(spawn("/bin/sh", {"-c", "trap '' TERM; while :; do /bin/sleep 0.1; done"}));
  ASSERT_TRUE(child);
  left = {ProcessId::of(child.pid()), written(folder / "orphan.pid"), folder.path()};
  ASSERT_TRUE(left.child.alive());
  ASSERT_TRUE(left.orphan.alive());
  writeFile(folder / "locked/inner/file", "x");
  ::chmod((folder / "locked/inner").c_str(), 0500);
  ::chmod((folder / "locked").c_str(), 0500);
  ::chmod(folder.path().c_str(), 0500);
  fail();
}

}  // namespace

// The guard ends a child that ignores SIGTERM, and the folder guard ends what runs from its folder and
// removes it, read-only parts included, whether the test failed an ASSERT or threw.
TEST(ProcessGuard, AFailingTestLeavesNoProcessAndNoFolder) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"failed ASSERT",
       [] {
         EXPECT_FATAL_FAILURE(startThenFail([] { ASSERT_TRUE(false) << "fails on purpose"; }),
                              "fails on purpose");
       }},
      {"exception",
       [] {
         EXPECT_THROW(startThenFail([] { throw std::runtime_error("fails on purpose"); }),
                      std::runtime_error);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    left = {};
    c.run();
    ASSERT_NE(left.child.pid, 0);
    EXPECT_FALSE(left.child.alive());
    EXPECT_FALSE(left.orphan.alive());
    EXPECT_FALSE(fs::exists(left.folder));
  }
}

// A child from fork() that ignores SIGTERM gets SIGKILL after the wait and is reaped; one that the test
// reaped itself and gave back is left alone.
TEST(ProcessGuard, EndsAndReapsAForkedChild) {
  pid_t stubborn = ::fork();
  ASSERT_GE(stubborn, 0);
  if (stubborn == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  {
    ProcessGuard guard(stubborn);
    guard.end(std::chrono::milliseconds(200));
  }
  errno = 0;
  EXPECT_EQ(::waitpid(stubborn, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  pid_t quick = ::fork();
  ASSERT_GE(quick, 0);
  if (quick == 0) ::_exit(0);
  ProcessGuard guard(quick);
  int status = -1;
  ASSERT_EQ(::waitpid(quick, &status, 0), quick);
  guard.release();
  EXPECT_FALSE(guard);
}

// What runs from a folder is found by its program (also once deleted), its working folder or an argument; a
// folder whose name begins with the same letters is another folder, and what runs from it stays.
TEST(ProcessGuard, EndsWhatRunsFromTheFolderAndNothingElse) {
  TempDir root;
  fs::path folder = root / "app";
  fs::path sibling = root / "app-old";
  fs::create_directories(folder / "bin");
  fs::create_directories(sibling);
  fs::copy_file("/bin/sleep", folder / "bin/sleeper");
  writeFile(folder / "loop.sh", "while :; do /bin/sleep 0.1; done\n");

  struct Case {
    const char* name;
    fs::path executable;
    std::vector<std::string> arguments;
    std::optional<fs::path> cwd;
    bool within;
  };
  const Case cases[] = {
      {"program inside, deleted", folder / "bin/sleeper", {"1000"}, std::nullopt, true},
      {"working folder inside", "/bin/sleep", {"1000"}, folder / "bin", true},
      {"argument inside", "/bin/sh", {(folder / "loop.sh").string()}, std::nullopt, true},
      {"option naming a file inside",
       "/bin/sh",
       {"-c", "while :; do /bin/sleep 0.1; done", "--config=" + (folder / "x").string()},
       std::nullopt,
       true},
      {"working folder in the sibling", "/bin/sleep", {"1000"}, sibling, false},
      {"argument naming the sibling",
       "/bin/sh",
       {"-c", "while :; do /bin/sleep 0.1; done", sibling.string()},
       std::nullopt,
       false},
  };
  std::vector<ProcessGuard> guards;
  for (const auto& c : cases) {
    guards.emplace_back(spawn(c.executable, c.arguments, c.cwd));
    ASSERT_TRUE(guards.back()) << c.name;
  }
  fs::remove(folder / "bin/sleeper");
  std::vector<ProcessId> ids;
  for (const auto& guard : guards) ids.push_back(ProcessId::of(guard.pid()));

  EXPECT_EQ(endProcessesWithin(folder), 4u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ids[i].alive(), !cases[i].within) << cases[i].name;
  }
  EXPECT_TRUE(processesWithin(folder).empty());
}
