// How the app lives on a Linux desktop: it starts in a hostile home, survives its web process, downloads only
// what the board offers, runs once, is found in the launcher, keeps its logs in the XDG state folder, reopens
// on a visible monitor and follows the desktop's dark preference.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void quit(AppUnderTest& app) {
  app.signal(SIGTERM);
  auto status = app.waitForExit(30);
  EXPECT_TRUE(status.has_value()) << "the app did not quit";
}

// The accessibility bus of a home whose path holds a space, a quote and a "$", with no runtime folder, lives
// at an escaped address under ~/.cache. The sandbox would bind the escaped folder, which does not exist, and
// WebKit would abort the app; the app turns the sandbox off instead, and keeps it in an ordinary home.
TEST(DesktopCitizen, HostileHomeStartsWithoutTheSandboxAndAnOrdinaryOneKeepsIt) {
  for (std::string folder : {"ho me'$x", "home"}) {
    SCOPED_TRACE(folder);
    bool hostile = folder != "home";
    AppUnderTest app(folder);
    PrivateBus bus({{"HOME", app.home().string()},
                    {"XDG_CACHE_HOME", std::nullopt},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"AT_SPI_BUS_ADDRESS", std::nullopt}});
    app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    app.unsetEnv("XDG_CACHE_HOME");
    app.unsetEnv("XDG_RUNTIME_DIR");
    app.start();
    ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 60))
        << app.output() << " running=" << app.running();
    EXPECT_TRUE(app.waitForTrace("start removed", 30));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(app.traced(hostile ? "sandbox off" : "sandbox on")) << app.output();
    auto log = app.appLog();
    if (hostile) {
      EXPECT_NE(log.find(" web content sandbox: off, the bus folder "), std::string::npos) << log;
      EXPECT_NE(log.find("ho%20me%27%24x/.cache/at-spi does not exist\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("sandbox"), std::string::npos) << log;
    }
    quit(app);
  }
}

TEST(DesktopCitizen, AKilledWebProcessIsReplacedAndTheBoardReloaded) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  ASSERT_TRUE(app.waitForTrace("start removed", 30));
  ASSERT_TRUE(waitUntil([&] { return webProcessesOf(app.pid()).size() == 1; }, 15));
  ::kill(webProcessesOf(app.pid()).front(), SIGKILL);

  EXPECT_TRUE(app.waitForTrace("board web process ended (crashed)", 20));
  EXPECT_TRUE(app.waitForTrace("board reload", 10));
  EXPECT_TRUE(waitUntil(
      [&] {
        auto trace = app.trace();
        return std::count_if(trace.begin(), trace.end(), [](const std::string& l) {
                 return l.rfind("board load finished http://127.0.0.1:", 0) == 0;
               }) == 2;
      },
      30))
      << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.tracedWith("label shown").empty()) << "no failure text";
  EXPECT_NE(app.appLog().find(" board view: its web process ended; reloading the board\n"),
            std::string::npos);
  EXPECT_TRUE(app.running());
  app.screenshot("reloaded");
  quit(app);
}

// Starts `app` with a stand-in board that offers "export.csv" (after another local server tried to download
// "decoy.txt" into the view) and with Downloads as the XDG download folder.
fs::path startDownloadBoard(AppUnderTest& app) {
  writeFile(app.home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  auto realNode = bundleDir() / "Contents/Resources/node/bin/node";
  auto fixture = sourceDir() / "tests/display/fixtures/download_board.mjs";
  app.fakeRuntime("exec \"" + realNode.string() + "\" \"" + fixture.string() + "\"\n");
  app.start();
  return app.home() / "Downloads";
}

// The visible windows of the app other than `known`; waits until there is one.
std::string newWindowOf(AppUnderTest& app, const std::vector<std::string>& known) {
  std::string window;
  waitUntil(
      [&] {
        auto found = runCommand("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.pid())});
        std::stringstream ids(found.output);
        std::string id;
        while (std::getline(ids, id)) {
          if (!id.empty() && std::find(known.begin(), known.end(), id) == known.end()) window = id;
        }
        return !window.empty();
      },
      20);
  return window;
}

void press(const std::string& window, const std::string& key) {
  runCommand("xdotool", {"mousemove", "--window", window, "100", "100"});
  runCommand("xdotool", {"windowfocus", "--sync", window});
  runCommand("xdotool", {"key", "--clearmodifiers", key});
}

// Another local server that reaches the board view tries to drop "decoy.txt" into Downloads, where the user
// already has a file of that name; the board's own file is saved through the save dialog.
TEST(DesktopCitizen, OnlyTheBoardsOwnDownloadIsSavedAndOnlyWhereTheUserChose) {
  AppUnderTest app;
  writeFile(app.home() / "Downloads/decoy.txt", "the user's own file\n");
  auto downloads = startDownloadBoard(app);

  ASSERT_TRUE(app.waitForTrace("save dialog export.csv", 60)) << testing::PrintToString(app.trace());
  auto refused = [&](const std::string& which) {
    for (const auto& line : app.trace()) {
      if (line.rfind("board download refused http://127.0.0.1:", 0) == 0 &&
          line.find("/decoy.txt?" + which) != std::string::npos)
        return true;
    }
    return false;
  };
  // The refusals and the save dialog come in no fixed order.
  EXPECT_TRUE(waitUntil([&] { return refused("frame"); }, 10)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(waitUntil([&] { return refused("page"); }, 10)) << testing::PrintToString(app.trace());

  // The save dialog opens in Downloads with the board's name for the file; Return saves it there.
  auto dialog = newWindowOf(app, {app.windowId()});
  ASSERT_FALSE(dialog.empty());
  press(dialog, "Return");
  ASSERT_TRUE(app.waitForTrace("download finished ", 30)) << testing::PrintToString(app.trace());
  EXPECT_EQ(readFile(downloads / "export.csv"), "id,title\n1,from the board\n");
  EXPECT_EQ(readFile(downloads / "decoy.txt"), "the user's own file\n");
  EXPECT_EQ(namesIn(downloads), (std::vector<std::string>{"decoy.txt", "export.csv"}));
  EXPECT_NE(app.appLog().find(" download refused: http://127.0.0.1:"), std::string::npos);
  quit(app);
}

TEST(DesktopCitizen, TheBoardsDownloadAsksBeforeItReplacesAFile) {
  AppUnderTest app;
  writeFile(app.home() / "Downloads/export.csv", "the user's own table\n");
  auto downloads = startDownloadBoard(app);
  ASSERT_TRUE(app.waitForTrace("save dialog export.csv", 60)) << testing::PrintToString(app.trace());
  auto dialog = newWindowOf(app, {app.windowId()});
  ASSERT_FALSE(dialog.empty());
  press(dialog, "Return");
  ASSERT_TRUE(app.waitForTrace("save dialog asks to replace " + (downloads / "export.csv").string(), 20));
  // No to replacing, then no to saving at all.
  auto question = newWindowOf(app, {app.windowId(), dialog});
  ASSERT_FALSE(question.empty());
  press(question, "Escape");
  press(dialog, "Escape");
  ASSERT_TRUE(app.waitForTrace("download cancelled", 20)) << testing::PrintToString(app.trace());
  EXPECT_EQ(readFile(downloads / "export.csv"), "the user's own table\n");
  EXPECT_EQ(namesIn(downloads), (std::vector<std::string>{"export.csv"}));
  quit(app);
}

// A second start with the same identifier on the same session bus raises the first window and ends; only one
// board runs.
TEST(DesktopCitizen, ASecondLaunchRaisesTheRunningWindow) {
  AppUnderTest app;
  PrivateBus bus({{"HOME", app.home().string()}});
  app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.output();
  struct stat boardLog {};
  ASSERT_EQ(::stat((app.logDir() / "board.log").c_str(), &boardLog), 0);
  auto again = app.runAgain({}, 30);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(app.waitForTrace("raised", 10));
  // The second start ran no board of its own: it would have put a new board log in place of the running
  // one's.
  struct stat boardLogAfter {};
  ASSERT_EQ(::stat((app.logDir() / "board.log").c_str(), &boardLogAfter), 0);
  EXPECT_EQ(boardLogAfter.st_ino, boardLog.st_ino);
  auto log = app.appLog();
  EXPECT_NE(log.find(" opened again: the running window was raised\n"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, " brell-osk command: "), 1u) << "one launch";
  auto trace = app.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sandbox on"), 1) << "one start-up";
  EXPECT_TRUE(app.running());
  quit(app);
}

TEST(DesktopCitizen, LauncherEntryIsWrittenKeptAndFollowsTheBundle) {
  AppUnderTest app;
  app.removeRuntime();
  auto entry = app.home() / ".local/share/applications/com.brellosk.Brell_osk.desktop";
  auto icon = app.home() / ".local/share/icons/hicolor/scalable/apps/com.brellosk.Brell_osk.svg";
  auto execOf = [&](const fs::path& bundle) {
    return "\nExec=\"" + (bundle / "Contents/MacOS/Brell_osk").string() + "\" %F\n";
  };

  // On request, like the terminal command.
  auto written = app.runAgain({"--write-desktop-entry"});
  EXPECT_EQ(written.output, "written\n");
  EXPECT_EQ(written.status, 0);
  EXPECT_NE(readFile(entry).find(execOf(app.copyBundle())), std::string::npos) << readFile(entry);
  EXPECT_NE(readFile(icon).find("<svg"), std::string::npos);

  // At launch, as a job of its own: unchanged; after the bundle moved, rewritten for the new place.
  app.start();
  EXPECT_TRUE(waitUntil(
      [&] {
        return app.appLog().find(" desktop entry: unchanged; MIME cache unchanged\n") != std::string::npos;
      },
      30))
      << app.appLog();
  quit(app);
  auto moved = app.moveBundle(app.scratch() / "moved");
  app.start();
  EXPECT_TRUE(waitUntil(
      [&] {
        return app.appLog().find(" desktop entry: written; MIME cache refreshed\n") != std::string::npos;
      },
      30))
      << app.appLog();
  EXPECT_NE(readFile(entry).find(execOf(moved)), std::string::npos) << readFile(entry);
  quit(app);

  // Somebody else's entry under that name is kept.
  writeFile(entry, "[Desktop Entry]\nName=Not ours\n");
  auto kept = app.runAgain({"--write-desktop-entry"});
  EXPECT_EQ(kept.output, "kept: " + entry.string() + " was not written by this app; not replaced\n");
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(readFile(entry), "[Desktop Entry]\nName=Not ours\n");
}

TEST(DesktopCitizen, LogsLiveInTheXdgStateFolderAndTheFailureTextNamesIt) {
  struct Case {
    std::optional<std::string> stateHome;  // relative to the home
    std::string logs;                      // relative to the home
  };
  for (const Case& c :
       {Case{std::nullopt, ".local/state/Brell_osk"}, Case{"my state", "my state/Brell_osk"}}) {
    SCOPED_TRACE(c.logs);
    AppUnderTest app;
    if (c.stateHome) app.setEnv("XDG_STATE_HOME", (app.home() / *c.stateHome).string());
    app.removeRuntime();
    app.start();
    ASSERT_TRUE(app.waitForTrace("label text The board could not start: ", 30)) << app.output();
    EXPECT_NE(app.tracedWith("label text ").find("|Log: ~/" + c.logs + "/board.log"), std::string::npos)
        << app.tracedWith("label text ");
    EXPECT_TRUE(waitUntil(
        [&] { return readFile(app.home() / c.logs / "app.log").find(" plugin: ") != std::string::npos; },
        30));
    EXPECT_TRUE(fs::exists(app.home() / c.logs / "board.log"));
    EXPECT_FALSE(fs::exists(app.home() / "Library")) << "nothing in the macOS place";
    quit(app);
  }
}

TEST(DesktopCitizen, AFrameOffTheScreenOrLargerThanItReopensOnTheMonitor) {
  // The display is 1600 × 1000.
  struct Case {
    std::string stored;  // x, y, width, height
    std::string fitted;  // the trace line
  };
  const std::vector<Case> cases = {
      {"x=5000\ny=4000\nwidth=1280\nheight=820\n", "frame fitted 320,180 1280x820"},
      {"x=-40\ny=-30\nwidth=3000\nheight=2000\n", "frame fitted 0,0 1600x1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fitted);
    AppUnderTest app;
    auto defaults = app.home() / ".config/Brell_osk/defaults.ini";
    writeFile(defaults, "[Window BrellOSKMain]\n" + c.stored);
    app.removeRuntime();
    app.start();
    ASSERT_FALSE(app.windowId().empty());
    EXPECT_TRUE(app.traced(c.fitted)) << testing::PrintToString(app.trace());
    // Remembered that way at once.
    auto numbers = c.fitted.substr(std::string("frame fitted ").size());
    auto comma = numbers.find(','), space = numbers.find(' '), times = numbers.find('x');
    auto stored = readFile(defaults);
    EXPECT_NE(stored.find("x=" + numbers.substr(0, comma) + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("width=" + numbers.substr(space + 1, times - space - 1) + "\n"), std::string::npos)
        << stored;
    auto geometry = runCommand("xdotool", {"getwindowgeometry", app.windowId()}).output;
    EXPECT_NE(geometry.find("Geometry: " + numbers.substr(space + 1)), std::string::npos) << geometry;
    quit(app);
  }
}

}  // namespace
}  // namespace testing_support
