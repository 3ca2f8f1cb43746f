// The app trusts only its own board: no program of another account can take the board's port before the
// board listens, and a page of another local server gets neither the board's key, the quit count nor the
// menu's routes.

#include <csignal>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

constexpr const char* logLine = "|Log: ~/.local/state/Brell_osk/board.log";

// Another program's server (tests/display/fixtures/other_server.mjs) on `port` (0: any), started by the test
// itself, so that it is no part of the board's process tree.
class OtherServer {
 public:
  OtherServer(const std::filesystem::path& folder, int port) : folder_(folder) {
    platform::SpawnOptions options;
    options.executable = bundleDir() / "Contents/Resources/node/bin/node";
    options.arguments = {(sourceDir() / "tests/display/fixtures/other_server.mjs").string(),
                         std::to_string(port), requests().string()};
    options.standardOutput = platform::SpawnOptions::Stream::File;
    options.outputFile = folder_ / "other-server.out";
    std::error_code error;
    process_ = ProcessGuard(platform::Process::spawn(options, error));
    if (!process_) throw std::runtime_error("the other server did not start: " + error.message());
    waitUntil([&] { return readFile(folder_ / "other-server.out").find('\n') != std::string::npos; }, 20);
    auto out = readFile(folder_ / "other-server.out");
    if (out.rfind("listening ", 0) == 0) port_ = std::stoi(out.substr(10));
  }
  ~OtherServer() { process_.end(std::chrono::seconds(5)); }
  int port() const { return port_; }
  std::filesystem::path requests() const { return folder_ / "other-server-requests.log"; }

 private:
  std::filesystem::path folder_;
  ProcessGuard process_;
  int port_ = 0;
};

TEST(AppTrust, NoProgramCanTakeTheBoardsPortAndTheBoardComesUpOnTheFirstTry) {
  AppUnderTest app;
  auto portFile = app.scratch() / "port";
  auto tried = app.scratch() / "tried";
  auto realNode = bundleDir() / "Contents/Resources/node/bin/node";
  // The runtime tells the test its port (the fourth argument), the moment any account can read it, and waits
  // until another program has tried to take it; then the real server starts. (The CLI runs on the same
  // runtime and passes straight through.)
  app.fakeRuntime("if [ \"$2\" = --no-open ]; then\n  echo \"$4\" > '" + portFile.string() + ".new' && mv '" +
                  portFile.string() + ".new' '" + portFile.string() + "'\n  while [ ! -e '" + tried.string() +
                  "' ]; do sleep 0.05; done\nfi\nexec '" + realNode.string() + "' \"$@\"\n");
  app.start();
  ASSERT_TRUE(waitUntil([&] { return readFile(portFile).find('\n') != std::string::npos; }, 40))
      << app.output();
  int port = std::stoi(readFile(portFile));
  {
    OtherServer other(app.scratch(), port);
    EXPECT_EQ(other.port(), 0) << "another program took the board's port";
    EXPECT_EQ(readFile(app.scratch() / "other-server.out"), "cannot listen: EADDRINUSE\n");
  }
  writeFile(tried, "");
  auto shown = "board load finished http://127.0.0.1:" + std::to_string(port) + "/#/cockpit";
  ASSERT_TRUE(app.waitForTrace(shown, 40)) << testing::PrintToString(app.trace()) << app.boardLog();
  EXPECT_EQ(app.appLog().find("board: ended by itself"), std::string::npos) << app.appLog();
  EXPECT_EQ(app.appLog().find("another program answered"), std::string::npos) << app.appLog();

  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
}

TEST(AppTrust, OnAnotherLocalPageQuitAsksWithoutACountAndHomeReturnsToTheBoard) {
  AppUnderTest app;
  app.useBoardHook();
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  int port = portOf(app.tracedWith("board load finished http://127.0.0.1:"));
  ASSERT_TRUE(app.waitForReport("driver at ", 20));

  // Another server of this machine, whose /api says that nothing runs; the view goes there.
  OtherServer other(app.scratch(), 0);
  ASSERT_GT(other.port(), 0);
  auto otherBase = "http://127.0.0.1:" + std::to_string(other.port());
  app.command(R"({"cmd":"go","url":")" + otherBase + R"(/"})");
  ASSERT_TRUE(app.waitForTrace("board load finished " + otherBase, 20))
      << testing::PrintToString(app.trace());

  // The board's key went with none of its requests.
  EXPECT_EQ(readFile(other.requests()).find("key header"), std::string::npos) << readFile(other.requests());

  // Its "no work" is not the board's word: the app asks, without a count, and Cancel keeps everything.
  app.key("ctrl+q");
  ASSERT_TRUE(app.waitForTrace("alert Quit while agents may be working? | ", 20))
      << testing::PrintToString(app.trace());
  ASSERT_TRUE(app.dialogKey("Escape"));
  ASSERT_TRUE(app.waitForTrace("alert answered ", 10));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(readFile(other.requests()).find("/api/work"), std::string::npos) << readFile(other.requests());

  // Home (Ctrl+1) loads the board's own address again.
  app.key("ctrl+1");
  EXPECT_TRUE(
      app.waitForTrace("board load finished http://127.0.0.1:" + std::to_string(port) + "/#/cockpit", 20))
      << testing::PrintToString(app.trace());

  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
}

// The processes of this user whose working folder is `folder`: the boards on that data folder.
std::vector<pid_t> processesIn(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path() / "cwd", ignored) == folder)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

TEST(AppTrust, ASecondStartWithoutASessionBusRaisesTheFirstAndStartsNoSecondBoard) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  int port = portOf(app.tracedWith("board load finished http://127.0.0.1:"));
  auto base = "http://127.0.0.1:" + std::to_string(port);
  auto data = app.home() / ".local/share/Brell OSK";
  ASSERT_EQ(processesIn(data).size(), 1u);
  std::filesystem::create_directories(app.home() / "first");
  ASSERT_NE(
      postJson(base + "/api/projects/register", "{\"path\":\"" + (app.home() / "first").string() + "\"}")
          .find("\"slug\":\"first\""),
      std::string::npos);

  // The second start (no session bus, as for every app here) ends at once and starts nothing.
  auto second = app.runAgain({}, 30);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(app.waitForTrace("raised", 20)) << testing::PrintToString(app.trace());
  EXPECT_NE(app.appLog().find("opened again: Brell_osk is already running"), std::string::npos)
      << app.appLog();
  EXPECT_EQ(processesIn(data).size(), 1u);
  auto log = app.boardLog();
  EXPECT_EQ(log.find("listening"), log.rfind("listening")) << log;
  EXPECT_NE(log.find("listening on " + base + "/"), std::string::npos) << "the first board's log is whole\n"
                                                                       << log;

  // The one board keeps every project it was given, also on disk.
  std::filesystem::create_directories(app.home() / "second");
  ASSERT_NE(
      postJson(base + "/api/projects/register", "{\"path\":\"" + (app.home() / "second").string() + "\"}")
          .find("\"slug\":\"second\""),
      std::string::npos);
  app.signal(SIGTERM);
  ASSERT_TRUE(app.waitForExit(30).has_value());
  auto saved = readFile(data / "board-data.json");
  EXPECT_NE(saved.find("\"slug\": \"first\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"slug\": \"second\""), std::string::npos) << saved;

  // Once the first has ended, a start runs as usual.
  auto loads = [&] { return countWith(app.trace(), "board load finished http://127.0.0.1:"); };
  auto before = loads();
  app.start();
  EXPECT_TRUE(waitUntil([&] { return loads() > before; }, 40)) << app.boardLog();
  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
}

// A log folder that cannot be written (here a file in its place) costs neither the board nor the single
// instance: the logs go to the runtime folder, and a second start raises the first.
TEST(AppTrust, ALogFolderThatCannotBeWrittenKeepsTheBoardAndTheOneInstance) {
  AppUnderTest app;
  writeFile(app.logDir(), "a file where the log folder belongs\n");
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.output();
  // The app's runtime folder is the test's own (its environment is the test's).
  auto runtimeLogs = platform::userRuntimeDirectory() / "Brell_osk";
  EXPECT_NE(readFile(runtimeLogs / "board.log").find("listening on"), std::string::npos);

  auto second = app.runAgain({}, 30);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(app.waitForTrace("raised", 20)) << testing::PrintToString(app.trace());
  auto log = readFile(runtimeLogs / "app.log");
  EXPECT_NE(log.find("opened again: Brell_osk is already running"), std::string::npos) << log;
  EXPECT_EQ(readFile(app.logDir()), "a file where the log folder belongs\n");
  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
}

}  // namespace
}  // namespace testing_support
