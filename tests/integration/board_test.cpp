// The board process through Board: the real bundled server, and fake runtimes for exits, hangs and stops.
#include "board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/bundle.h"
#include "platform/paths.h"
#include "tests/integration/board_fake_bundle.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A login shell that answers at once, so that starts do not depend on the machine's profile scripts.
class QuickShell {
 public:
  QuickShell() : dir_("brell-shell"), shell_("SHELL", (dir_ / "sh").string()) {
    writeFile(dir_ / "sh", "#!/bin/sh\nprintf %s /usr/bin:/bin\n", 0755);
  }

 private:
  TempDir dir_;
  ScopedEnv shell_;
};

struct ExitRecorder {
  std::vector<int> statuses;
  std::vector<std::thread::id> threads;
  void attach(Board& board) {
    board.onExit = [this](std::int32_t status) {
      statuses.push_back(status);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// Runs the main loop until `done` is called; returns its value (or nullopt when it never came).
std::optional<bool> waitReadyOnLoop(Board& board, double timeout, double loopLimit, int* calls = nullptr,
                                    std::thread::id* thread = nullptr) {
  std::optional<bool> result;
  int count = 0;
  board.waitReady(timeout, [&](bool ready) {
    result = ready;
    ++count;
    if (thread) *thread = std::this_thread::get_id();
  });
  runMainLoopUntil([&] { return result.has_value(); }, loopLimit);
  runMainLoopUntil([] { return false; }, 0.2);  // a second call would arrive here
  if (calls) *calls = count;
  return result;
}

}  // namespace

TEST(BoardTest, RealServerAnswersLogsAndStopsCleanly) {
  struct RealBundle {
    RealBundle() { Bundle_::overrideBundlePath(bundleDir()); }
    ~RealBundle() { Bundle_::overrideBundlePath(std::nullopt); }
  } realBundle;
  QuickShell shell;
  auto board = Board::create();
  ExitRecorder exits;
  exits.attach(*board);
  board->start();
  ASSERT_NE(board->process(), nullptr);
  pid_t pid = board->process()->pid();
  EXPECT_GT(board->port, 0);
  EXPECT_EQ(board->baseURL(), "http://127.0.0.1:" + std::to_string(board->port));

  int calls = 0;
  std::thread::id doneThread;
  EXPECT_EQ(waitReadyOnLoop(*board, 30, 35, &calls, &doneThread), std::optional<bool>(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(doneThread, std::this_thread::get_id());

  EXPECT_THAT(readFile(Bundle_::logDir() / "board.log"),
              HasSubstr("listening on http://127.0.0.1:" + std::to_string(board->port) + "/"));

  auto start = Clock::now();
  board->stop();
  EXPECT_LT(secondsSince(start), 3.0) << "the server should end on SIGTERM, not need SIGKILL";
  EXPECT_TRUE(processGone(pid));
  EXPECT_NE(::kill(pid, 0), 0);
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_TRUE(exits.statuses.empty()) << "an exit caused by stop is not reported";
}

TEST(BoardTest, LaunchesWithItsArgumentsEnvironmentFolderAndFreshLog) {
  FakeBundle bundle;
  QuickShell shell;
  ScopedEnv app("BRELL_OSK_APP", "7");
  ScopedEnv extra("BRELL_TEST_KEPT", "kept");
  bundle.setNode(
      "printf 'arg:%s\\n' \"$@\"\n"
      "echo \"port=$BOARD_PORT app=$BRELL_OSK_APP version=$BRELL_OSK_APP_VERSION kept=$BRELL_TEST_KEPT\"\n"
      "echo \"PATH=$PATH\"\n"
      "echo \"cwd=$(pwd)\"\n"
      "echo 'to stderr' >&2\n"
      "exec sleep 1000\n");
  writeFile(Bundle_::logDir() / "board.log", "output of an earlier run\n");

  auto board = Board::create();
  board->start();
  auto log = Bundle_::logDir() / "board.log";
  ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("to stderr") != std::string::npos; }, 10));

  std::string port = std::to_string(board->port);
  std::string home = platform::homeDirectory().string();
  EXPECT_EQ(readFile(log), "arg:" + Bundle_::server().string() + "\narg:--no-open\narg:--port\narg:" + port +
                               "\n" + "port=" + port + " app=1 version=dev kept=kept\n" + "PATH=" + home +
                               "/.local/bin:/usr/bin:/bin\n" + "cwd=" +
                               (platform::userDataDirectory() / "Brell OSK").string() + "\nto stderr\n");
  board->stop(1.0);
}

TEST(BoardTest, StopEndsAServerThatIgnoresSigtermWithSigkillAfterTheGrace) {
  FakeBundle bundle;
  QuickShell shell;
  // The ignored SIGTERM carries over the exec into sleep.
  bundle.setNode("trap '' TERM\necho trapped\nexec sleep 1000\n");
  for (double grace : {0.5, 3.0}) {
    SCOPED_TRACE(grace);
    auto board = Board::create();
    board->start();
    auto log = Bundle_::logDir() / "board.log";
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("trapped") != std::string::npos; }, 10));
    pid_t pid = board->process()->pid();

    auto start = Clock::now();
    if (grace == 3.0) {
      board->stop();  // the default grace
    } else {
      board->stop(grace);
    }
    double took = secondsSince(start);
    EXPECT_GE(took, grace);
    EXPECT_LT(took, grace + 1.0);
    EXPECT_TRUE(runMainLoopUntil([&] { return !board->process()->running(); }, 2));
    EXPECT_EQ(board->process()->terminationStatus(), std::optional<int>(SIGKILL));
    EXPECT_TRUE(processGone(pid));
  }
}

TEST(BoardTest, AServerThatEndsByItselfIsReportedOnceOnTheMainLoop) {
  struct Case {
    const char* name;
    const char* script;
    bool killFromTest;
    int status;
  };
  const Case cases[] = {
      {"exit 3", "sleep 0.2\nexit 3\n", false, 3},
      {"kill -9", "exec sleep 1000\n", true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBundle bundle;
    QuickShell shell;
    bundle.setNode(c.script);
    auto board = Board::create();
    ExitRecorder exits;
    exits.attach(*board);
    board->start();
    if (c.killFromTest) ::kill(board->process()->pid(), SIGKILL);
    ASSERT_TRUE(runMainLoopUntil([&] { return !exits.statuses.empty(); }, 10));
    runMainLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(exits.statuses, std::vector<int>{c.status});
    EXPECT_EQ(exits.threads, std::vector<std::thread::id>{std::this_thread::get_id()});

    // Stopping a board that already ended does nothing.
    auto start = Clock::now();
    board->stop();
    EXPECT_LT(secondsSince(start), 0.5);
  }
}

TEST(BoardTest, AnExitAfterTheBoardIsGoneCallsNothing) {
  FakeBundle bundle;
  QuickShell shell;
  bundle.setNode("sleep 0.3\nexit 3\n");
  bool called = false;
  pid_t pid;
  {
    auto board = Board::create();
    board->onExit = [&](std::int32_t) { called = true; };
    board->start();
    pid = board->process()->pid();
  }
  EXPECT_TRUE(runMainLoopUntil([&] { return processGone(pid); }, 5));
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_FALSE(called);
}

TEST(BoardTest, StopIsHarmlessBeforeStartAndWhenRepeated) {
  FakeBundle bundle;
  QuickShell shell;
  bundle.setNode("exec sleep 1000\n");
  auto board = Board::create();
  auto start = Clock::now();
  board->stop();
  EXPECT_LT(secondsSince(start), 0.2);

  ExitRecorder exits;
  exits.attach(*board);
  board->start();
  board->stop();
  EXPECT_FALSE(board->onExit);
  start = Clock::now();
  board->stop();
  EXPECT_LT(secondsSince(start), 0.2);
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_TRUE(exits.statuses.empty());
}

TEST(BoardTest, StartThrowsThePlatformErrorAndLaunchesNothing) {
  QuickShell shell;
  {
    SCOPED_TRACE("missing runtime");
    FakeBundle bundle;
    auto board = Board::create();
    try {
      board->start();
      FAIL() << "start should throw";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
    EXPECT_EQ(board->process(), nullptr);
    EXPECT_GT(board->port, 0);
    board->stop();
  }
  {
    SCOPED_TRACE("board log cannot be opened");
    ScopedHome home;
    FakeBundle bundle;
    auto marker = bundle.folder() / "launched";
    bundle.setNode("touch '" + marker.string() + "'\n");
    writeFile(home.path() / ".local" / "state" / "Brell_osk", "a plain file where the log folder belongs\n");
    auto board = Board::create();
    EXPECT_THROW(board->start(), std::system_error);
    EXPECT_EQ(board->process(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(BoardTest, LoginPathPutsTheCommandFolderFirstUnlessItIsAComponent) {
  TempDir dir("brell-shell");
  std::string home = platform::homeDirectory().string();
  std::string commands = home + "/.local/bin";
  const std::string fallback = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", "/usr/bin:/bin", commands + ":/usr/bin:/bin"},
      {"present", "/usr/bin:" + commands + ":/bin", "/usr/bin:" + commands + ":/bin"},
      {"present among empty components", ":" + commands + "::", ":" + commands + "::"},
      {"trailing slash is another name", commands + "/:/usr/bin", commands + ":" + commands + "/:/usr/bin"},
      {"a longer folder is no match", commands + "2:/bin", commands + ":" + commands + "2:/bin"},
      {"greeting kept as printed", "Welcome!\n/usr/bin", commands + ":Welcome!\n/usr/bin"},
      {"no output", "", commands + ":" + fallback},
      {"not UTF-8", "/usr/\xff\xfe/bin", commands + ":" + fallback},
      {"UTF-8 kept", "/opt/\xc3\xa9t\xc3\xa9/bin", commands + ":/opt/\xc3\xa9t\xc3\xa9/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "output", c.output);
    writeFile(dir / "sh",
              "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir / "args").string() + "'\n/bin/cat '" +
                  (dir / "output").string() + "'\n",
              0755);
    ScopedEnv shell("SHELL", (dir / "sh").string());
    EXPECT_EQ(Board::loginPath(), c.expected);
    EXPECT_EQ(readFile(dir / "args"), "-l|-c|printf %s \"$PATH\"|");
  }
}

TEST(BoardTest, LoginPathFallsBackWhenTheShellFailsOrHangs) {
  TempDir dir("brell-shell");
  const std::string fallback = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  {
    SCOPED_TRACE("shell missing");
    ScopedEnv shell("SHELL", (dir / "no-such-shell").string());
    EXPECT_EQ(Board::loginPath(), fallback);
  }
  {
    SCOPED_TRACE("shell hangs");
    writeFile(dir / "pid", "");
    writeFile(dir / "sh", "#!/bin/sh\necho $$ > '" + (dir / "pid").string() + "'\nexec sleep 1000\n", 0755);
    ScopedEnv shell("SHELL", (dir / "sh").string());
    auto start = Clock::now();
    EXPECT_EQ(Board::loginPath(0.5), fallback);
    double took = secondsSince(start);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.5);
    pid_t pid = std::stoi(readFile(dir / "pid"));
    EXPECT_TRUE(runMainLoopUntil([&] { return processGone(pid); }, 2)) << "the hanging shell gets SIGTERM";
  }
}

TEST(BoardTest, TheBoardEndsWithItsHostAfterKill9) {
  QuickShell shell;  // the host inherits it
  TempDir dir("brell-host");
  auto pidFile = dir / "board.pid";
  platform::SpawnOptions options;
  options.executable = buildDir() / "tests" / "fixtures" / "board_host";
  options.arguments = {bundleDir().string(), pidFile.string()};
  options.standardError = platform::SpawnOptions::Stream::Inherit;
  std::error_code error;
  auto host = platform::Process::spawn(options, error);
  ASSERT_TRUE(host) << error.message();

  ASSERT_TRUE(runMainLoopUntil([&] { return std::filesystem::exists(pidFile) || !host->running(); }, 20));
  ASSERT_TRUE(host->running());
  pid_t board = std::stoi(readFile(pidFile));
  // Let the server get going, so that it is its own SIGTERM handler that ends it.
  auto log = Bundle_::logDir() / "board.log";
  runMainLoopUntil([&] { return readFile(log).find("listening") != std::string::npos; }, 10);
  ASSERT_FALSE(processGone(board));

  host->kill();
  EXPECT_EQ(host->wait(), SIGKILL);
  EXPECT_TRUE(runMainLoopUntil([&] { return processGone(board); }, 2.0)) << "the board outlived its host";
  if (!processGone(board)) ::kill(board, SIGKILL);
}

TEST(BoardTest, WaitReadyReportsOnceOnTheMainLoop) {
  struct Case {
    const char* name;
    std::string node;    // the runtime script, or empty for the real Node.js on `server`
    std::string server;  // with an empty `node`
    bool start;
    double timeout;
    bool expected;
    double atLeast, below;  // seconds the answer takes
  };
  const std::string lateServer =
      "import http from 'node:http';\n"
      "setTimeout(() => http.createServer((q, s) => { s.statusCode = 404; s.end(); })\n"
      "  .listen(Number(process.env.BOARD_PORT), '127.0.0.1'), 1000);\n";
  const Case cases[] = {
      {"no process", "", "", false, 5, false, 0, 1},
      {"listens after a second, any status counts", "", lateServer, true, 10, true, 0.9, 5},
      {"never listens", "exec sleep 1000\n", "", true, 1.0, false, 1.0, 3},
      {"dies before listening", "sleep 1\nexit 1\n", "", true, 10, false, 0.9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBundle bundle;
    QuickShell shell;
    if (!c.server.empty()) {
      bundle.setNodeServer(c.server);
    } else {
      bundle.setNode(c.node);
    }
    auto board = Board::create();
    if (c.start) board->start();
    int calls = 0;
    std::thread::id thread;
    auto start = Clock::now();
    EXPECT_EQ(waitReadyOnLoop(*board, c.timeout, 20, &calls, &thread), std::optional<bool>(c.expected));
    double took = secondsSince(start) - 0.2;  // the extra turn of the loop that looks for a second call
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread, std::this_thread::get_id());
    board->stop(0.5);
  }
}
