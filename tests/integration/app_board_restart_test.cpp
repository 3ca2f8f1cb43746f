// The app's restarts of a real board: the bundled runtime and server started by the real Board on the real
// main loop, with real delays, and the window and views of the fake platform. A module that the runtime
// loads first (through NODE_OPTIONS, which reaches the board with the rest of the app's environment) makes
// the board end at once or hang, and writes down each start.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/app_delegate.h"
#include "app/board_launch.h"
#include "board/board.h"
#include "board/bundle.h"
#include "platform/text.h"
#include "tests/integration/board_fake_bundle.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"
#include "tests/unit/app_fake_platform.h"

namespace testing_support {
namespace {

// Each start appends "<pid> <milliseconds>"; the first `BRELL_TEST_EXITS` starts exit with status 5, later
// ones run without ever serving.
constexpr const char* kPreload =
    "import fs from 'node:fs';\n"
    "const file = process.env.BRELL_TEST_STARTS;\n"
    "const before = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\\n').length - 1 : 0;\n"
    "fs.appendFileSync(file, `${process.pid} ${Date.now()}\\n`);\n"
    "if (before < Number(process.env.BRELL_TEST_EXITS)) process.exit(5);\n"
    "setInterval(() => {}, 1000);\n"
    "await new Promise(() => {});\n";

struct Start {
  pid_t pid;
  double at;  // seconds
};

class AppBoardRestart : public ::testing::Test {
 public:
  void SetUp() override { Bundle_::overrideBundlePath(bundleDir()); }
  void TearDown() override { Bundle_::overrideBundlePath(std::nullopt); }

  // Launches the app on the real bundle; the first `exits` starts of the board end at once.
  void launch(int exits) {
    writeFile(scratch / "preload.mjs", kPreload);
    options.emplace("NODE_OPTIONS", "--import=" + platform::fileAddress(scratch / "preload.mjs"));
    startsFile.emplace("BRELL_TEST_STARTS", (scratch / "starts").string());
    exitCount.emplace("BRELL_TEST_EXITS", std::to_string(exits));

    // As the entry point does: the first board starts on the launch thread once the login shell has told
    // its PATH, and the delegate takes it over; the restarts start here.
    early = BoardLaunch::begin([] { return std::optional<bool>(true); });
    early->instanceKnown();
    auto services = AppServices::standard(early);
    services.log = [this](const std::string& line) { logLines.push_back(line); };
    services.reportStarted = [] {};
    services.installOnQuit = [] { return std::string("skipped: nothing staged"); };
    services.installCommand = [] { return std::string("skipped"); };
    services.activatePlugin = [](std::function<void(std::string)> done) { done("skipped"); };
    services.installDesktopEntry = [] { return std::string("skipped"); };
    services.runInBackground = [](std::function<void()> job) { job(); };
    delegate = AppDelegate::create(app, services);
    delegate->applicationDidFinishLaunching();
  }

  std::vector<Start> starts() const {
    std::vector<Start> found;
    std::istringstream lines(readFile(scratch / "starts"));
    long long pid = 0, ms = 0;
    while (lines >> pid >> ms) found.push_back({static_cast<pid_t>(pid), static_cast<double>(ms) / 1000});
    return found;
  }
  bool logged(const std::string& line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }
  const FakeLabel& label() const { return static_cast<const FakeLabel&>(*delegate->status); }
  const FakeWebView& web() const { return static_cast<const FakeWebView&>(*delegate->web); }
  void expectNothingRunning() {
    for (const auto& s : starts()) EXPECT_TRUE(processGone(s.pid)) << s.pid;
  }

  TempDir scratch{"brell-restart"};
  std::optional<ScopedEnv> options, startsFile, exitCount;
  FakeClock fakeClock;
  FakeMainQueue fakeQueue{fakeClock};  // only the fake views post here
  FakeApplication app{fakeQueue};
  std::vector<std::string> logLines;
  std::shared_ptr<BoardLaunch> early;  // outlives the delegate: it stops a server nobody took
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(AppBoardRestart, ABoardThatEndsAtEveryStartIsTriedThreeTimesMoreThenTheFailureShows) {
  launch(100);
  const std::string failure =
      "The board stopped (exit 5). Quit and open Brell_osk again.\nLog: " + Bundle_::logDirText() +
      "/board.log";
  ASSERT_TRUE(runMainLoopUntil([&] { return label().text() == failure; }, 60)) << label().text();
  EXPECT_FALSE(label().hidden());
  EXPECT_TRUE(web().hidden);

  auto made = starts();
  ASSERT_EQ(made.size(), 4u);
  // Never sooner than the delays after each end (the runtime's own start adds to them).
  const double delays[] = {0.5, 2, 5};
  for (int i = 0; i < 3; ++i) EXPECT_GE(made[i + 1].at - made[i].at, delays[i] - 0.05) << i;
  // The plugin's run waits for the first start's outcome, which races with the first end's report.
  auto plugin = std::find(logLines.begin(), logLines.end(), "plugin: skipped");
  ASSERT_NE(plugin, logLines.end());
  logLines.erase(plugin);
  EXPECT_EQ(logLines, (std::vector<std::string>{
                          "brell-osk command: skipped", "desktop entry: skipped",
                          "board: ended by itself (exit 5); restart 1 of 3 in 0.5 s",
                          "board: ended by itself (exit 5); restart 2 of 3 in 2 s",
                          "board: ended by itself (exit 5); restart 3 of 3 in 5 s",
                          "board: ended by itself (exit 5); not restarted: 3 restarts within 5 minutes"}));
  runMainLoopUntil([] { return false; }, 1.0);
  EXPECT_EQ(starts().size(), 4u) << "nothing starts after the limit";
  expectNothingRunning();
  EXPECT_EQ(label().text(), failure);
  delegate->applicationWillTerminate();
}

TEST_F(AppBoardRestart, QuitDuringARestartLeavesNothingRunning) {
  struct Case {
    const char* name;
    int exits;
    std::function<bool(AppBoardRestart&)> when;
    size_t starts;
  };
  const Case cases[] = {
      {"waiting for the delay", 100,
       [](AppBoardRestart& f) { return f.logged("board: ended by itself (exit 5); restart 2 of 3 in 2 s"); },
       2},
      {"while the restarted board starts", 1, [](AppBoardRestart& f) { return f.starts().size() == 2; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(scratch / "starts");
    logLines.clear();
    launch(c.exits);
    ASSERT_TRUE(runMainLoopUntil([&] { return c.when(*this); }, 30));
    EXPECT_EQ(delegate->applicationShouldTerminate(), platform::TerminateReply::Now);
    delegate->applicationWillTerminate();
    EXPECT_EQ(logLines.back(), "update on quit: skipped: nothing staged");
    expectNothingRunning();
    runMainLoopUntil([] { return false; }, 3.0);
    EXPECT_EQ(starts().size(), c.starts) << "nothing starts after the quit";
    expectNothingRunning();
    delegate.reset();
  }
}

}  // namespace
}  // namespace testing_support
