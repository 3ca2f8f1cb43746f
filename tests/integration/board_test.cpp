// The board process through Board: the real bundled server, and fake runtimes for exits, hangs and stops.
#include "board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/bundle.h"
#include "platform/paths.h"
#include "tests/integration/board_fake_bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/process_guard.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the machine's time during a test cannot shift the lower
// and upper bounds that the tests put on a duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Goes straight to `start` in the tests where asking a login shell is not the point. QuickShell
// answers with the same value, so an expected PATH can be written out from it.
const std::string kPath = "/usr/bin:/bin";

// A login shell that answers at once with the PATH /usr/bin:/bin, so that starts do not depend on the
// machine's profile scripts. It runs the command it is given, as a real shell would.
class QuickShell {
 public:
  // `shell_` is built from `dir_`, so `dir_` must stay declared first: members are initialised in
  // the order of their declaration, and destroyed in reverse, so the setting of SHELL ends before
  // the script's folder goes.
  QuickShell() : dir_("brell-shell"), shell_("SHELL", (dir_ / "sh").string()) {
    // The script leaves with status 2 unless it is called as `-l -c command`, so a change in how
    // the shell is called shows up as a lost PATH. `eval` runs the third argument after PATH is
    // set, so the command reports this PATH and not the one the test inherited.
    writeFile(dir_ / "sh", "#!/bin/sh\n[ \"$1 $2\" = '-l -c' ] || exit 2\nPATH=" + kPath + "\neval \"$3\"\n",
              0755);
  }

 private:
  TempDir dir_;
  ScopedEnv shell_;
};

// Board::loginPath on the main loop; also tells whether the main loop ran while the shell was busy.
std::string loginPathOnLoop(double timeout = 5.0, double grace = 3.0, bool* loopRan = nullptr) {
  // The answer comes by callback on the main loop, so this thread has to run the loop to get it.
  // The loop may run ten seconds longer than the shell's own limit, which leaves room for the
  // grace and the delivery; a missing answer becomes a readable text in the failed comparison.
  std::optional<std::string> path;
  bool ran = false;
  Board::loginPath([&](std::string p) { path = std::move(p); }, timeout, grace);
  // Posted after the request, so it runs in a turn of the loop. An empty `path` at that moment
  // means the loop was turning while the shell still worked; if the request had held the thread
  // until the answer was delivered, `ran` would stay false.
  platform::mainQueue().post([&] { ran = !path.has_value(); });
  runMainLoopUntil([&] { return path.has_value(); }, timeout + 10);
  if (loopRan) *loopRan = ran;
  return path.value_or("(no answer)");
}

// Keeps every report with its thread instead of a flag, so an exit reported twice shows as a
// second element. The handler holds a pointer to this recorder, so no exit may be delivered once
// the recorder is gone.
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
  // An optional keeps three outcomes apart: ready, not ready, and no answer within `loopLimit`.
  // Callers pass a `loopLimit` above `timeout`, so that an ordinary timeout comes back as false
  // and not as nullopt.
  std::optional<bool> result;
  int count = 0;
  board.waitReady(timeout, [&](bool ready) {
    result = ready;
    ++count;
    if (thread) *thread = std::this_thread::get_id();
  });
  runMainLoopUntil([&] { return result.has_value(); }, loopLimit);
  // The condition is never true, so this takes the full 0.2 seconds.
  // WaitReadyReportsOnceOnTheMainLoop takes the same 0.2 off its measured time, so the two numbers
  // must change together.
  runMainLoopUntil([] { return false; }, 0.2);  // a second call would arrive here
  if (calls) *calls = count;
  return result;
}

}  // namespace

TEST(BoardTest, RealServerAnswersLogsAndStopsCleanly) {
  // A local object undoes the override even when a failed ASSERT returns early, so later tests do
  // not run against the real bundle. It is declared before the board and so outlives it.
  struct RealBundle {
    RealBundle() { Bundle_::overrideBundlePath(bundleDir()); }
    ~RealBundle() { Bundle_::overrideBundlePath(std::nullopt); }
  } realBundle;
  auto board = Board::create();
  ExitRecorder exits;
  // The handler is set before `start`, so that even a server that ends at once would be recorded.
  exits.attach(*board);
  board->start(kPath);
  ASSERT_NE(board->process(), nullptr);
  pid_t pid = board->process()->pid();
  EXPECT_GT(board->port, 0);
  EXPECT_EQ(board->baseURL(), "http://127.0.0.1:" + std::to_string(board->port));

  int calls = 0;
  std::thread::id doneThread;
  EXPECT_EQ(waitReadyOnLoop(*board, 30, 35, &calls, &doneThread), std::optional<bool>(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(doneThread, std::this_thread::get_id());

  // The server's own line names the port that the Board reports, which shows that both mean the
  // same socket.
  EXPECT_THAT(readFile(Bundle_::logDir() / "board.log"),
              HasSubstr("listening on http://127.0.0.1:" + std::to_string(board->port) + "/"));

  auto start = Clock::now();
  board->stop();
  // Three seconds is the default grace before SIGKILL, so a stop that takes less than that ended
  // on SIGTERM.
  EXPECT_LT(secondsSince(start), 3.0) << "the server should end on SIGTERM, not need SIGKILL";
  EXPECT_TRUE(processGone(pid));
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended process that nobody
  // has waited for still exists, so the failure here shows that `stop` also reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
  // Gives a late exit report time to arrive; without these turns of the loop the empty list below
  // would prove nothing.
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_TRUE(exits.statuses.empty()) << "an exit caused by stop is not reported";
}

TEST(BoardTest, LaunchesWithItsArgumentsEnvironmentFolderAndFreshLog) {
  FakeBundle bundle;
  QuickShell shell;
  // The test's own environment has 7 here and the server must see 1, so the value set at launch
  // wins over an inherited one. The second variable shows that the rest of the environment is
  // passed on.
  ScopedEnv app("BRELL_OSK_APP", "7");
  ScopedEnv extra("BRELL_TEST_KEPT", "kept");
  // `printf` repeats its format for each argument, which gives one line per argument and shows
  // where each begins and ends. The line to stderr comes last, so once it is in the log the
  // earlier ones are there too.
  bundle.setNode(
      "printf 'arg:%s\\n' \"$@\"\n"
      "echo \"port=$BOARD_PORT app=$BRELL_OSK_APP version=$BRELL_OSK_APP_VERSION kept=$BRELL_TEST_KEPT\"\n"
      "echo \"PATH=$PATH\"\n"
      "echo \"cwd=$(pwd)\"\n"
      "echo 'to stderr' >&2\n"
      "exec sleep 1000\n");
  // The exact comparison below fails if any of this text is still in the new log.
  writeFile(Bundle_::logDir() / "board.log", "output of an earlier run\n");

  auto board = Board::create();
  board->start(loginPathOnLoop());
  auto log = Bundle_::logDir() / "board.log";
  ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("to stderr") != std::string::npos; }, 10));

  std::string port = std::to_string(board->port);
  std::string home = platform::homeDirectory().string();
  // The whole text is compared, so an extra argument, a changed order or a leftover line fails as
  // well. Standard output and standard error share the one file.
  EXPECT_EQ(readFile(log), "arg:" + Bundle_::server().string() + "\narg:--no-open\narg:--port\narg:" + port +
                               "\n" + "port=" + port + " app=1 version=dev kept=kept\n" + "PATH=" + home +
                               "/.local/bin:/usr/bin:/bin\n" + "cwd=" +
                               (platform::userDataDirectory() / "Brell OSK").string() + "\nto stderr\n");
  board->stop(1.0);
}

TEST(BoardTest, StopEndsAServerThatIgnoresSigtermWithSigkillAfterTheGrace) {
  FakeBundle bundle;
  // The ignored SIGTERM carries over the exec into sleep.
  bundle.setNode("trap '' TERM\necho trapped\nexec sleep 1000\n");
  // 3.0 stands for calling `stop` without an argument, which pins the default. A change of the
  // default must be made here too.
  for (double grace : {0.5, 3.0}) {
    SCOPED_TRACE(grace);
    auto board = Board::create();
    board->start(kPath);
    auto log = Bundle_::logDir() / "board.log";
    // The signal must not be sent before the trap is in place: a SIGTERM that came earlier would
    // end the shell at once, and the time taken would fall below the grace.
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("trapped") != std::string::npos; }, 10));
    pid_t pid = board->process()->pid();

    auto start = Clock::now();
    if (grace == 3.0) {
      board->stop();  // the default grace
    } else {
      board->stop(grace);
    }
    double took = secondsSince(start);
    // The lower bound shows that the server was given its whole grace, the upper one that SIGKILL
    // followed within a second of it: for 0.5, between 0.5 and 1.5 seconds.
    EXPECT_GE(took, grace);
    EXPECT_LT(took, grace + 1.0);
    EXPECT_TRUE(runMainLoopUntil([&] { return !board->process()->running(); }, 2));
    EXPECT_EQ(terminationStatus(*board->process()), std::optional<int>(SIGKILL));
    EXPECT_TRUE(processGone(pid));
  }
}

TEST(BoardTest, AServerThatEndsByItselfIsReportedOnceOnTheMainLoop) {
  // `status` is what `onExit` is given: the exit code for a normal end, the signal's number for a
  // killed process. Both arrive as a plain number, so 9 here is SIGKILL and not `exit 9`.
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
    bundle.setNode(c.script);
    auto board = Board::create();
    ExitRecorder exits;
    exits.attach(*board);
    board->start(kPath);
    if (c.killFromTest) ::kill(board->process()->pid(), SIGKILL);
    ASSERT_TRUE(runMainLoopUntil([&] { return !exits.statuses.empty(); }, 10));
    // The loop runs on after the first report so that a second one would be recorded. The
    // comparison with a list of exactly one status then means "once".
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
  bundle.setNode("sleep 0.3\nexit 3\n");
  // Declared outside the block because the handler refers to it, and the server's end comes only
  // after the block has closed.
  bool called = false;
  pid_t pid;
  {
    // The board is destroyed at the end of this block while its server still sleeps for 0.3
    // seconds. The pid is copied out first, since it cannot be asked for afterwards.
    auto board = Board::create();
    board->onExit = [&](std::int32_t) { called = true; };
    board->start(kPath);
    pid = board->process()->pid();
  }
  EXPECT_TRUE(runMainLoopUntil([&] { return processGone(pid); }, 5));
  // The process being gone does not mean that the loop has handled its end, so a few more turns
  // give a pending notice the chance to call the handler.
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_FALSE(called);
}

TEST(BoardTest, StopIsHarmlessBeforeStartAndWhenRepeated) {
  FakeBundle bundle;
  bundle.setNode("exec sleep 1000\n");
  auto board = Board::create();
  auto start = Clock::now();
  board->stop();
  EXPECT_LT(secondsSince(start), 0.2);

  ExitRecorder exits;
  exits.attach(*board);
  board->start(kPath);
  board->stop();
  // `stop` drops the handler, which is how an exit it causes goes unreported. A board that is
  // started again after `stop` needs its handler set anew.
  EXPECT_FALSE(board->onExit);
  start = Clock::now();
  board->stop();
  EXPECT_LT(secondsSince(start), 0.2);
  runMainLoopUntil([] { return false; }, 0.3);
  EXPECT_TRUE(exits.statuses.empty());
}

TEST(BoardTest, StartThrowsThePlatformErrorAndLaunchesNothing) {
  {
    SCOPED_TRACE("missing runtime");
    // The bundle is left without a runtime: `setNode` is not called, so the launch itself fails
    // with ENOENT.
    FakeBundle bundle;
    auto board = Board::create();
    try {
      board->start(kPath);
      // FAIL records the failure and returns from the test, so it does not end up in the catch
      // below.
      FAIL() << "start should throw";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
    }
    EXPECT_EQ(board->process(), nullptr);
    EXPECT_EQ(board->port, 0) << "no port is held for a server that did not start";
    // A stop after a failed start must be harmless too, since there is no process to wait for.
    board->stop();
  }
  {
    SCOPED_TRACE("data folder cannot be made");
    ScopedHome home;
    FakeBundle bundle;
    auto marker = bundle.folder() / "launched";
    bundle.setNode("touch '" + marker.string() + "'\n");
    // With a plain file in the place of a folder, creating anything below it fails whatever the
    // user's rights are, root included. `start` must meet this error before it launches the
    // runtime.
    writeFile(home.path() / ".local" / "share", "a plain file where the data folder's parent belongs\n");
    auto board = Board::create();
    EXPECT_THROW(board->start(kPath), std::system_error);
    EXPECT_EQ(board->process(), nullptr);
    // A runtime launched by mistake would need a moment to create the marker; checking at once
    // could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(BoardTest, LoginPathTakesOnlyTheMarkedPathAndPutsTheCommandFolderFirst) {
  std::string home = platform::homeDirectory().string();
  std::string commands = home + "/.local/bin";
  const std::string fallback = Board::fallbackPath;
  // The marks are written with octal escapes because these end after three digits. In a
  // hexadecimal escape the B that follows would be read as one more digit of the number.
  auto marked = [](const std::string& path) {
    return "\036BRELL_OSK_PATH\037" + path + "\037BRELL_OSK_PATH\036";
  };
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // A folder counts as present only when a whole component is equal to it, and a PATH that has it
  // is returned unchanged, empty components included. In the case with the end mark missing, the
  // opening mark takes 16 characters, so the cut at 20 leaves "/usr" after it: an unfinished PATH
  // is refused, not used in part.
  const Case cases[] = {
      {"missing", marked("/usr/bin:/bin"), commands + ":/usr/bin:/bin"},
      {"present", marked("/usr/bin:" + commands + ":/bin"), "/usr/bin:" + commands + ":/bin"},
      {"present among empty components", marked(":" + commands + "::"), ":" + commands + "::"},
      {"trailing slash is another name", marked(commands + "/:/usr/bin"),
       commands + ":" + commands + "/:/usr/bin"},
      {"a longer folder is no match", marked(commands + "2:/bin"), commands + ":" + commands + "2:/bin"},
      {"greetings around the marks are left out", "Welcome back\n" + marked("/usr/bin:/bin") + "Bye\n",
       commands + ":/usr/bin:/bin"},
      {"no marks: fallback, with the command folder", "/usr/bin:/bin", commands + ":" + fallback},
      {"end mark missing", marked("/usr/bin").substr(0, 20), commands + ":" + fallback},
      {"empty between the marks", marked(""), commands + ":" + fallback},
      {"no output", "", commands + ":" + fallback},
      {"not UTF-8", marked("/usr/\xff\xfe/bin"), commands + ":" + fallback},
      {"UTF-8 kept", marked("/opt/\xc3\xa9t\xc3\xa9/bin"), commands + ":/opt/\xc3\xa9t\xc3\xa9/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Board::pathFromShellOutput(c.output), c.expected);
  }
}

// Without SHELL (a session a service started) the account's own shell is asked, not one that a distribution
// may not install; the fallback PATH is a Linux one, the command folder first.
TEST(BoardTest, LoginShellIsShellElseTheAccountsShellAndTheFallbackIsLinuxs) {
  // Works out the expectation from the account's entry in the same order: its shell when there is
  // one that is not empty, else /bin/sh.
  const passwd* account = ::getpwuid(::getuid());
  std::string accountShell =
      account && account->pw_shell && *account->pw_shell ? account->pw_shell : "/bin/sh";
  // A SHELL that is set but empty must count like one that is not set; otherwise the empty text
  // would be taken for a program's name.
  for (std::optional<std::string> shell : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("SHELL", shell);
    EXPECT_EQ(Board::loginShell(), accountShell);
  }
  ScopedEnv set("SHELL", "/usr/bin/fish");
  EXPECT_EQ(Board::loginShell(), "/usr/bin/fish");
  EXPECT_EQ(std::string(Board::fallbackPath).find("homebrew"), std::string::npos);
  // The folders are written out here and not taken from `Board::fallbackPath`, so a change of that
  // constant is noticed. No output at all is the shortest way to the fallback.
  EXPECT_EQ(Board::pathFromShellOutput(""), platform::homeDirectory().string() +
                                                "/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:"
                                                "/usr/sbin:/sbin");
}

TEST(BoardTest, LoginPathRunsTheShellWithoutBlockingTheMainLoop) {
  TempDir dir("brell-shell");
  std::string commands = platform::homeDirectory().string() + "/.local/bin";
  const std::string fallback = commands + ":" + Board::fallbackPath;
  auto pidFile = (dir / "pid").string();
  struct Case {
    const char* name;
    std::string script;  // the body of the login shell; empty: no shell at that path
    std::string expected;
    bool leavesAProcess;  // its pid is in the pid file and must be gone afterwards
  };
  // Two kinds of failure end in the same fallback: no usable PATH in the output, and no answer in
  // time. In the case with megabytes the shell does print the marks, but after four million other
  // bytes, beyond what is kept.
  const Case cases[] = {
      // A chatty profile, then the real command run by a real shell.
      {"greeting", "echo 'Welcome back'\nPATH=/usr/bin:/bin\nsleep 0.3\neval \"$3\"\necho 'Bye'\n",
       commands + ":/usr/bin:/bin", false},
      {"shell missing", "", fallback, false},
      {"megabytes before the path are not kept",
       "head -c 4000000 /dev/zero | tr '\\0' x\nPATH=/usr/bin:/bin\neval \"$3\"\n", fallback, false},
      {"hangs: SIGTERM", "echo $$ > '" + pidFile + "'\nexec sleep 1000\n", fallback, true},
      {"ignores SIGTERM: SIGKILL after the grace",
       "trap '' TERM\necho $$ > '" + pidFile + "'\nwhile :; do sleep 0.05; done\n", fallback, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that a pid from the previous one cannot be taken for this shell's.
    writeFile(dir / "pid", "");
    // The script of the previous case has to go, or the case without a shell would run that one.
    std::filesystem::remove(dir / "sh");
    if (!c.script.empty()) writeFile(dir / "sh", "#!/bin/sh\n" + c.script, 0755);
    ScopedEnv shell("SHELL", (dir / "sh").string());
    bool loopRan = false;
    // One second for the shell and half a second of grace keep the two hanging cases short, while
    // the greeting's 0.3 seconds still fit.
    EXPECT_EQ(loginPathOnLoop(1.0, 0.5, &loopRan), c.expected);
    // Without a shell to run, the answer may be there before the posted task has its turn, so
    // `loopRan` tells nothing in that case. The name is made a string because comparing two `const
    // char*` would compare addresses.
    if (c.name != std::string("shell missing")) {
      EXPECT_TRUE(loopRan) << "the main loop waited for the shell";
    }
    if (c.leavesAProcess) {
      pid_t pid = std::stoi(readFile(dir / "pid"));
      EXPECT_TRUE(runMainLoopUntil([&] { return processGone(pid); }, 3)) << "the shell outlived its limit";
      // Only reached with a process after a failure; it keeps an endless shell from outliving the
      // test run.
      if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
  }
}

TEST(BoardTest, TheBoardEndsWithItsHostAfterKill9) {
  TempDir dir("brell-host");
  auto pidFile = dir / "board.pid";
  // The host has to be a program of its own, since the test cannot kill itself and then look at
  // what is left. It is given the bundle folder and the file in which the board's pid appears.
  platform::SpawnOptions options;
  options.executable = buildDir() / "tests" / "fixtures" / "board_host";
  options.arguments = {bundleDir().string(), pidFile.string()};
  // What the host writes to standard error then shows among the test's output, which helps when it
  // fails to start.
  options.standardError = platform::SpawnOptions::Stream::Inherit;
  std::error_code error;
  ProcessGuard host(platform::Process::spawn(options, error));
  ASSERT_TRUE(host) << error.message();

  // Also ends when the host dies, so a broken host fails at the next line and does not use up the
  // 20 seconds.
  ASSERT_TRUE(runMainLoopUntil([&] { return std::filesystem::exists(pidFile) || !host->running(); }, 20));
  ASSERT_TRUE(host->running());
  pid_t board = std::stoi(readFile(pidFile));
  // Let the server get going, so that it is its own SIGTERM handler that ends it.
  auto log = Bundle_::logDir() / "board.log";
  runMainLoopUntil([&] { return readFile(log).find("listening") != std::string::npos; }, 10);
  ASSERT_FALSE(processGone(board));

  // SIGKILL cannot be caught, so no destructor or handler of the host runs and it has no chance to
  // stop the board. The board's end must therefore come about without any help from the host's
  // code.
  host->kill();
  EXPECT_EQ(waitForExit(*host), SIGKILL);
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
  // Listens on the descriptor it was given, not on a port of its own choice, and only after a
  // second. It answers 404 to everything, so readiness cannot depend on a successful status.
  const std::string lateServer =
      "import http from 'node:http';\n"
      "setTimeout(() => http.createServer((q, s) => { s.statusCode = 404; s.end(); })\n"
      "  .listen({ fd: Number(process.env.BRELL_OSK_BOARD_FD) }), 1000);\n";
  // The second of the late and the dying server may start before the clock below is read, so their
  // lower bound is 0.9 and not 1. The server that dies has a limit of ten seconds but must be
  // reported below three: the wait ends with the process, not with the timeout.
  const Case cases[] = {
      {"no process", "", "", false, 5, false, 0, 1},
      {"listens after a second, any status counts", "", lateServer, true, 10, true, 0.9, 5},
      {"never listens", "exec sleep 1000\n", "", true, 1.0, false, 1.0, 3},
      {"dies before listening", "sleep 1\nexit 1\n", "", true, 10, false, 0.9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBundle bundle;
    if (!c.server.empty()) {
      bundle.setNodeServer(c.server);
    } else {
      bundle.setNode(c.node);
    }
    auto board = Board::create();
    // Without a start there is no process to wait for, and the answer must come in under a second
    // although the limit is five.
    if (c.start) board->start(kPath);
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

TEST(BoardTest, TheLogIsANewFileWhateverStoodAtItsName) {
  FakeBundle bundle;
  bundle.setNode("echo \"board $$\"\nexec sleep 1000\n");
  TempDir outside("brell-outside");
  auto log = Bundle_::logDir() / "board.log";
  auto kept = Bundle_::logDir() / "board.log.1";
  auto fallback = platform::userRuntimeDirectory() / "Brell_osk" / "board.log";
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string keptText;     // what board.log.1 holds afterwards; empty: there is none
    bool inFallback = false;  // the log cannot be made at its name: it goes to the runtime folder
  };
  const Case cases[] = {
      {"output of an earlier run", [&] { writeFile(log, "earlier run\n"); }, "earlier run\n"},
      {"an empty log of an earlier run", [&] { writeFile(log, ""); }, ""},
      {"a link to a file outside the app's folders",
       [&] {
         writeFile(outside / "target", "not the app's\n");
         fs::create_symlink(outside / "target", log);
       },
       ""},
      {"a dangling link", [&] { fs::create_symlink(outside / "nothing", log); }, ""},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, ""},
      {"a folder", [&] { fs::create_directories(log / "inside"); }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` takes away a link and not what it leads to. The target outside therefore stays
    // from its own case on, and the later cases check it again.
    fs::remove_all(log);
    fs::remove_all(kept);
    fs::remove_all(fallback.parent_path());
    // Runs after the cleaning, so that the planted entry is the only thing at the log's name when
    // `start` meets it.
    c.plant();
    auto board = Board::create();
    // Opening a pipe for writing normally waits for a reader, and there is none here, so a start
    // that opened the planted entry would hang.
    board->start(kPath);  // returns at once even for a named pipe
    auto at = c.inFallback ? fallback : log;
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(at).find("board ") != std::string::npos; }, 10));
    // `symlink_status` looks at the entry itself. With `status` a link to a regular file would
    // pass as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    EXPECT_EQ(readFile(at), "board " + std::to_string(board->process()->pid()) + "\n");
    EXPECT_EQ(board->logText(), Bundle_::folderText(at));
    board->stop(0.5);
    if (fs::exists(outside / "target")) {
      EXPECT_EQ(readFile(outside / "target"), "not the app's\n");
    }
    EXPECT_FALSE(fs::exists(outside / "nothing"));
    // In the folder case `board.log` is the planted folder, which stays where it is while the log
    // goes elsewhere. An empty earlier log leaves no `board.log.1`, as there is nothing in it to
    // keep.
    std::vector<std::string> names{"board.log"};
    if (!c.keptText.empty()) names.push_back("board.log.1");
    EXPECT_EQ(namesIn(log.parent_path()), names) << "no temporary file left";
    if (!c.keptText.empty()) {
      EXPECT_EQ(readFile(kept), c.keptText);
    }
  }
}

TEST(BoardTest, ASecondStartLeavesTheLogOfABoardStillRunningWhole) {
  FakeBundle bundle;
  bundle.setNode("echo \"board $$\"\nexec sleep 1000\n");
  auto log = Bundle_::logDir() / "board.log";
  auto first = Board::create();
  first->start(kPath);
  ASSERT_TRUE(runMainLoopUntil([&] { return !readFile(log).empty(); }, 10));
  // What the first board writes to, through the file it was given.
  auto firstLog = "/proc/" + std::to_string(first->process()->pid()) + "/fd/1";
  std::string firstText = "board " + std::to_string(first->process()->pid()) + "\n";

  auto second = Board::create();
  second->start(kPath);
  // The first board's text also contains "board ", so this wait relies on the name leading to the
  // second board's file by the time `start` returns.
  ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("board ") != std::string::npos; }, 10));
  EXPECT_EQ(readFile(firstLog), firstText) << "the running board's log was emptied";
  EXPECT_EQ(readFile(log), "board " + std::to_string(second->process()->pid()) + "\n");
  first->stop(0.5);
  second->stop(0.5);
}

TEST(BoardTest, AStartAfterAnEndKeepsTheEndedServersLogAndNeverRunsBesideIt) {
  FakeBundle bundle;
  bundle.setNode("echo \"board $$ ended\"\nexit 3\n");
  auto log = Bundle_::logDir() / "board.log";
  // This text is missing from `both` below: the first start of a Board begins a new log, while a
  // later start of the same Board writes on in it.
  writeFile(log, "an earlier run\n");
  auto board = Board::create();
  ExitRecorder exits;
  exits.attach(*board);
  board->start(kPath);
  pid_t ended = board->process()->pid();
  ASSERT_TRUE(runMainLoopUntil([&] { return !exits.statuses.empty(); }, 10));
  // Reported only once reaped: no trace of the ended server is left when the next one starts.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(ended)));

  // Only the runtime's script changes; the second start is made on the same Board, whose first
  // server has ended by itself.
  bundle.setNode("echo \"board $$ runs\"\nexec sleep 1000\n");
  board->start(kPath);
  pid_t running = board->process()->pid();
  std::string both =
      "board " + std::to_string(ended) + " ended\nboard " + std::to_string(running) + " runs\n";
  ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log) == both; }, 10)) << readFile(log);
  EXPECT_EQ(board->baseURL(), "http://127.0.0.1:" + std::to_string(board->port));

  // One server at a time: a start while it runs launches nothing.
  try {
    board->start(kPath);
    // ADD_FAILURE goes on with the test where FAIL would return, so the board is still stopped
    // below.
    ADD_FAILURE() << "a second server started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::device_or_resource_busy);
  }
  // A refused start must leave the Board's hold on the running server as it was, or `stop` would
  // have nothing to end.
  EXPECT_EQ(board->process()->pid(), running);
  board->stop(0.5);
  EXPECT_TRUE(processGone(running));
  EXPECT_EQ(readFile(log), both);
  // Only the first server's own end is reported: the second one was ended by `stop`.
  EXPECT_EQ(exits.statuses, std::vector<int>{3});
}

// Readiness counts only the board process's own socket: a server that the board started below itself counts.
// Another program cannot take the port: the board's socket holds it from before the server ran.
TEST(BoardTest, WaitReadyTakesOnlyTheBoardProcessTreesOwnSocket) {
  const std::string server =
      "import http from 'node:http';\n"
      "http.createServer((q, s) => s.end('ok')).listen({ fd: Number(process.env.BRELL_OSK_BOARD_FD) });\n";
  auto node = FakeBundle::realNode().string();
  struct Case {
    const char* name;
    std::string runtime;  // with the server script above as server.mjs
    bool otherTakesPort;
    bool expected;
  };
  // In the second case the listening process is a child of the one the Board started. The shell
  // does not pass SIGTERM on by itself, so the trap ends the child, and `wait` keeps the shell
  // alive until then.
  const Case cases[] = {
      {"the runtime itself listens", "exec '" + node + "' \"$@\"\n", false, true},
      // The child ends with its parent, as a board's own children must.
      {"a child of the runtime listens", "'" + node + "' \"$@\" &\ntrap 'kill $!' TERM\nwait\n", false, true},
      {"another program tries to listen first", "sleep 1000\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBundle bundle;
    bundle.setNodeServer(server);
    // Comes after `setNodeServer`, so that the case's own script is the runtime while the server
    // script stays in the bundle.
    bundle.setNode(c.runtime);
    auto board = Board::create();
    board->start(kPath);
    std::shared_ptr<platform::Process> other;
    if (c.otherTakesPort) {
      platform::SpawnOptions options;
      // The other program asks for the port by number, the only way open to a process that was not
      // handed the descriptor. The runtime in this case never listens, so a failure to bind comes
      // from the socket that the Board holds.
      options.executable = node;
      options.arguments = {"-e",
                           "require('http').createServer((q, s) => s.end('not the board'))"
                           ".listen(" +
                               std::to_string(board->port) + ", '127.0.0.1')"};
      std::error_code error;
      other = platform::Process::spawn(options, error);
      ASSERT_TRUE(other) << error.message();
      EXPECT_NE(waitForExit(*other), 0) << "it could not listen (EADDRINUSE)";
    } else {
      EXPECT_EQ(waitReadyOnLoop(*board, 10, 15), std::optional<bool>(c.expected));
      EXPECT_FALSE(board->answeredByAnother());
    }
    board->stop(0.5);
  }
}

TEST(BoardTest, EachStartHasANewKeyInTheEnvironmentAndAPortBoundBeforeTheServerRuns) {
  FakeBundle bundle;
  // The server reports its key and whether descriptor 3 is a listening socket, then holds it.
  bundle.setNode(
      "echo \"key=$BRELL_OSK_BOARD_KEY fd=$BRELL_OSK_BOARD_FD\"\n"
      "[ -S /proc/$$/fd/3 ] && echo socket-on-3\n"
      "exec sleep 1000\n");
  auto log = Bundle_::logDir() / "board.log";
  auto access = Board::accessFile();
  auto board = Board::create();
  std::vector<std::string> keys;
  // Each round uses a Board of its own, and both keys are kept so that they can be compared at the
  // end.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    board->start(kPath);
    std::string key = board->key();
    // 64 lowercase hexadecimal digits stand for 32 bytes; the next line makes sure that no other
    // character occurs.
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.push_back(key);
    // Waits for this round's key and not just for "key=", so the output of another start cannot
    // satisfy it.
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("key=" + key) != std::string::npos; }, 10));
    EXPECT_THAT(readFile(log), HasSubstr("key=" + key + " fd=3\nsocket-on-3\n"));
    // The port is the app's from before the server ran: nobody can bind it, also not with SO_REUSEADDR.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(board->port));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Only this account reads the key: the file 0600 in a 0700 folder; the command line never holds it.
    EXPECT_EQ(modeOf(access.parent_path()), 0700);
    EXPECT_EQ(modeOf(access), 0600);
    // Compared in full, with the order of the fields and the closing newline, so any change of the
    // format must be made here too.
    EXPECT_EQ(readFile(access), "{\"port\":" + std::to_string(board->port) + ",\"url\":\"" +
                                    board->baseURL() + "\",\"header\":\"X-Brell-Board-Key\",\"key\":\"" +
                                    key + "\"}\n");
    // The arguments in this file are separated by zero bytes. Searching a std::string goes past
    // them, so all arguments are covered and not just the first.
    std::string commandLine = readFile("/proc/" + std::to_string(board->process()->pid()) + "/cmdline");
    EXPECT_EQ(commandLine.find(key), std::string::npos);
    board->stop(1.0);
    EXPECT_FALSE(std::filesystem::exists(access)) << "the key's file goes with its server";
    board = Board::create();
  }
  EXPECT_NE(keys[0], keys[1]);
  // The application's own log is a file as well, and the key must not be written there either.
  EXPECT_EQ(readFile(Bundle_::logDir() / "app.log").find(keys[0]), std::string::npos);
}

TEST(BoardTest, TheAccessFileIsWrittenOnlyIntoAPrivateFolderOfThisUser) {
  FakeBundle bundle;
  bundle.setNode("exec sleep 1000\n");
  auto access = Board::accessFile();
  // A link planted at the folder's name is not followed: nothing is written where it leads.
  TempDir elsewhere("brell-elsewhere");
  // Only the parent is created: the folder's own name must stay free, or the link could not be
  // made there.
  std::filesystem::create_directories(access.parent_path().parent_path());
  std::filesystem::create_directory_symlink(elsewhere.path(), access.parent_path());
  auto board = Board::create();
  // `start` does not throw here: the server runs without its access file, and the reason goes to
  // the application's log.
  board->start(kPath);
  EXPECT_TRUE(namesIn(elsewhere.path()).empty());
  EXPECT_THAT(readFile(Bundle_::logDir() / "app.log"), HasSubstr("is not a private folder of this user"));
  board->stop(1.0);
  // A folder of the app's with loose modes is made private again.
  std::filesystem::remove(access.parent_path());
  std::filesystem::create_directory(access.parent_path());
  ::chmod(access.parent_path().c_str(), 0755);
  board = Board::create();
  board->start(kPath);
  // A folder of the user's own is tightened and then used, unlike the link above, which is
  // refused.
  EXPECT_EQ(modeOf(access.parent_path()), 0700);
  EXPECT_EQ(modeOf(access), 0600);
  board->stop(1.0);
}
