// Odd things where the app's own files belong: links, named pipes, devices, oversized files, a full disk.
// Each step runs in a child process with a deadline, so a step that would wait for ever fails instead of
// hanging the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "board/app_log.h"
#include "platform/glib/key_file_defaults.h"
#include "tests/integration/updater_fixture.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedHome;
using testing_support::writeFile;

namespace {

std::optional<std::string> inChildWithin(const std::function<std::string()>& body) {
  return updater_test::inChildWithin(body, std::chrono::seconds(30));
}

enum class Plant { LinkOutside, NamedPipe, LinkToDevZero, Oversized };

std::string kindOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

}  // namespace

TEST(HostileFiles, NeitherWaitNorGrowNorWriteThroughALink) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& home, const updater_test::FakeApp&)> where;
    Plant plant;
    std::function<std::string()> step;
    std::string result;  // what the step returns
    std::string after;   // what stands at the name afterwards
  };
  auto appLogAt = [](const fs::path& home, const updater_test::FakeApp&) {
    return home / ".local/state/Brell_osk/app.log";
  };
  auto defaultsAt = [](const fs::path&, const updater_test::FakeApp&) {
    return platform::gtk::KeyFileDefaults::file();
  };
  auto stagedAt = [](const fs::path&, const updater_test::FakeApp& app) {
    return app.update() / "staged.json";
  };
  auto logLine = [] {
    appLog("a line");
    return std::string("logged");
  };
  auto readSetting = [] { return platform::gtk::keyFileDefaults().string("k").value_or("none"); };
  auto writeSetting = [] {
    platform::gtk::keyFileDefaults().set("k", "mine");
    return platform::gtk::keyFileDefaults().string("k").value_or("none");
  };
  auto readStaged = [] { return Updater::staged() ? std::string("staged") : std::string("none"); };
  const Case cases[] = {
      {"link at app.log", appLogAt, Plant::LinkOutside, logLine, "logged", "link"},
      {"named pipe at app.log", appLogAt, Plant::NamedPipe, logLine, "logged", "pipe"},
      {"named pipe at defaults.ini, read", defaultsAt, Plant::NamedPipe, readSetting, "none", "pipe"},
      {"named pipe at defaults.ini, written", defaultsAt, Plant::NamedPipe, writeSetting, "mine", "file"},
      {"link at defaults.ini, written", defaultsAt, Plant::LinkOutside, writeSetting, "mine", "file"},
      {"named pipe at staged.json", stagedAt, Plant::NamedPipe, readStaged, "none", "pipe"},
      {"staged.json linked to /dev/zero", stagedAt, Plant::LinkToDevZero, readStaged, "none", "link"},
      {"staged.json far larger than a record", stagedAt, Plant::Oversized, readStaged, "none", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    updater_test::FakeApp app;
    ASSERT_TRUE(Updater::staged()) << "the fixture stages an update";
    fs::path at = c.where(home.path(), app);
    fs::path outside = app.tmp() / "outside.txt";
    const std::string outsideText = "[Defaults]\nk=outside\n";
    writeFile(outside, outsideText);
    fs::create_directories(at.parent_path());
    fs::remove(at);
    switch (c.plant) {
      case Plant::LinkOutside:
        fs::create_symlink(outside, at);
        break;
      case Plant::NamedPipe:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
      case Plant::LinkToDevZero:
        fs::create_symlink("/dev/zero", at);
        break;
      case Plant::Oversized: {
        // A record the app would accept, but with a megabyte of trailing spaces.
        std::string record = R"({"version":"1.1.0","dmg":")" + app.dmg("1.1.0").string() + "\"}";
        writeFile(at, record + std::string(1 << 20, ' '));
        break;
      }
    }
    auto result = inChildWithin(c.step);
    if (!result) {
      ADD_FAILURE() << "the step did not end";
      continue;
    }
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(kindOf(at), c.after);
    EXPECT_EQ(readFile(outside), outsideText) << "a file outside the app's folders changed";
  }
}

// On a full disk a log line is written whole or not at all: the next line never lands glued to a piece of it.
TEST(HostileFiles, AFullDiskNeverGluesTwoLogLines) {
  ScopedHome home;
  appLog("first");
  auto log = home.path() / ".local/state/Brell_osk/app.log";
  auto before = fs::file_size(log);
  auto result = inChildWithin([&] {
    // The file size limit stands in for a full disk: a write past it is cut short, the next one fails.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before + 30), static_cast<rlim_t>(before + 30)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    appLog("a line far longer than the thirty bytes that still fit");
    return std::string("done");
  });
  ASSERT_EQ(result, "done");
  EXPECT_EQ(fs::file_size(log), before) << "the cut piece was taken back";
  appLog("third");
  std::string text = readFile(log);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  EXPECT_TRUE(std::regex_match(text, std::regex(stamp + " first\n" + stamp + " third\n"))) << text;
}
