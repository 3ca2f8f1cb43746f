// The board's early launch: a real login shell and a fake runtime, started on the launch thread and handed to
// the launch sequence on the main loop.
#include "app/board_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "board/board.h"
#include "board/bundle.h"
#include "platform/main_queue.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/integration/board_fake_bundle.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using ::testing::HasSubstr;

namespace {

// A login shell that answers at once with PATH /usr/bin:/bin, after `delay` (a `sleep` argument).
class QuickShell {
 public:
  explicit QuickShell(const std::string& delay = "0")
      : dir_("brell-shell"), shell_("SHELL", (dir_ / "sh").string()) {
    writeFile(dir_ / "sh", "#!/bin/sh\nsleep " + delay + "\nPATH=/usr/bin:/bin\neval \"$3\"\n", 0755);
  }

 private:
  TempDir dir_;
  ScopedEnv shell_;
};

std::optional<std::string> pathOnLoop(BoardLaunch& launch) {
  std::optional<std::string> path;
  launch.whenPath([&](std::string p) { path = std::move(p); });
  runMainLoopUntil([&] { return path.has_value(); }, 20);
  return path;
}

// The application's record of whether this start is the app's one instance, which the launch asks (from its
// own thread too); `settle` is the registration that makes it known.
class Instance {
 public:
  BoardLaunch::Instance ask() {
    return [this]() -> std::optional<bool> {
      int value = value_.load();
      if (value < 0) return std::nullopt;
      return value == 1;
    };
  }
  void settle(BoardLaunch& launch, bool primary) {
    value_ = primary ? 1 : 0;
    launch.instanceKnown();
  }

 private:
  std::atomic<int> value_{-1};
};

// A runtime that writes its arguments and PATH to the board log and then waits to be stopped.
const char* kWaitingRuntime = "echo \"args=$* PATH=$PATH pid=$$ .\"\nexec sleep 1000\n";

}  // namespace

// The board starts on the launch thread with the login shell's PATH; the launch sequence then takes it over,
// watches its exit on the main loop and stops it at quit.
TEST(BoardLaunchTest, AllowedStartsTheBoardWithTheShellsPathAndHandsItOver) {
  ScopedHome home;
  FakeBundle bundle;
  bundle.setNode(kWaitingRuntime);
  for (bool allowBeforePath : {true, false}) {
    SCOPED_TRACE(allowBeforePath ? "allowed before the shell answered" : "allowed after the shell answered");
    QuickShell shell(allowBeforePath ? "0.3" : "0");
    Instance instance;
    auto launch = BoardLaunch::begin(instance.ask());
    if (allowBeforePath) {
      instance.settle(*launch, true);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the shell has answered
      instance.settle(*launch, true);
    }
    auto path = pathOnLoop(*launch);
    std::string commandFolder = (platform::homeDirectory() / ".local" / "bin").string();
    ASSERT_EQ(path, commandFolder + ":/usr/bin:/bin");

    auto launched = launch->take();
    ASSERT_TRUE(launched.has_value()) << "the board was started before the launch sequence asked for it";
    ASSERT_NE(launched->process, nullptr);
    EXPECT_TRUE(launched->process->running());
    EXPECT_FALSE(launch->take().has_value()) << "taken once";

    auto board = Board::create();
    std::optional<int> exit;
    board->onExit = [&](std::int32_t status) { exit = status; };
    board->adopt(std::move(*launched));
    EXPECT_GT(board->port, 0);
    auto log = Bundle_::logDir() / "board.log";
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find("args=") != std::string::npos; }, 10));
    EXPECT_THAT(readFile(log), HasSubstr("--port " + std::to_string(board->port) + " PATH=" + *path));

    // The exit of a board started on the launch thread is reported on the main loop.
    ::kill(board->process()->pid(), SIGKILL);
    ASSERT_TRUE(runMainLoopUntil([&] { return exit.has_value(); }, 10));
    EXPECT_EQ(exit, SIGKILL);

    // A restart starts a new server the usual way, and it writes on in the same log.
    std::string first = readFile(log);
    board->start(*path);
    std::string both;
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
          both = readFile(log);
          return both.find("args=", first.size()) != std::string::npos;
        },
        10));
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_THAT(both.substr(first.size()), HasSubstr("--port " + std::to_string(board->port) + " "));
    board->stop();
  }
}

// A start that only hands its opening to the running app starts no board, and the launch sequence (which does
// not run there) would get the PATH all the same.
TEST(BoardLaunchTest, AStartThatIsNotTheOneInstanceStartsNoBoard) {
  ScopedHome home;
  FakeBundle bundle;
  auto marker = bundle.folder() / "launched";
  bundle.setNode("touch '" + marker.string() + "'\nexec sleep 1000\n");
  QuickShell shell;
  Instance instance;
  auto launch = BoardLaunch::begin(instance.ask());
  instance.settle(*launch, false);
  ASSERT_TRUE(pathOnLoop(*launch).has_value());
  EXPECT_FALSE(launch->take().has_value());
  launch.reset();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(Bundle_::logDir() / "board.log"));
}

// A runtime that cannot start: `take` throws the platform's error, which the launch sequence shows as it
// would its own.
TEST(BoardLaunchTest, ALaunchErrorComesBackFromTake) {
  ScopedHome home;
  FakeBundle bundle;  // no runtime
  QuickShell shell;
  Instance instance;
  auto launch = BoardLaunch::begin(instance.ask());
  instance.settle(*launch, true);
  ASSERT_TRUE(pathOnLoop(*launch).has_value());
  try {
    launch->take();
    FAIL() << "take should throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
}

// The app quits before the launch sequence took the board over: the board is stopped with the launch, and
// a shell that has not answered yet does not hold the quit.
TEST(BoardLaunchTest, WhatNobodyTookEndsWithTheLaunch) {
  ScopedHome home;
  FakeBundle bundle;
  bundle.setNode(kWaitingRuntime);
  {
    SCOPED_TRACE("a board nobody took");
    QuickShell shell;
    Instance instance;
    auto launch = BoardLaunch::begin(instance.ask());
    instance.settle(*launch, true);
    ASSERT_TRUE(pathOnLoop(*launch).has_value());
    auto log = Bundle_::logDir() / "board.log";
    ASSERT_TRUE(runMainLoopUntil([&] { return readFile(log).find(" .") != std::string::npos; }, 10));
    std::string text = readFile(log);
    pid_t pid = std::stoi(text.substr(text.find("pid=") + 4));
    EXPECT_FALSE(processGone(pid));
    auto started = std::chrono::steady_clock::now();
    launch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(processGone(pid));
  }
  {
    SCOPED_TRACE("a shell that has not answered");
    QuickShell shell("30");
    Instance instance;
    auto launch = BoardLaunch::begin(instance.ask());
    instance.settle(*launch, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    launch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

// A child run started on the launch thread (the plugin's CLI run) keeps the main loop free while it forks
// and starts, and its answer reaches the main loop.
TEST(BoardLaunchTest, AChildRunOnTheLaunchThreadAnswersOnTheMainLoop) {
  ScopedHome home;
  QuickShell shell;
  Instance instance;
  auto launch = BoardLaunch::begin(instance.ask());
  auto mainThread = std::this_thread::get_id();
  std::optional<std::thread::id> ranOn;
  std::optional<std::string> output;
  launch->runOnLaunchThread([&] {
    ranOn = std::this_thread::get_id();
    platform::SpawnOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "printf answered"};
    platform::runForOutput(options, platform::RunLimits{}, [&](platform::RunResult result) {
      platform::mainQueue().post([&, text = result.output] { output = text; });
    });
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return output.has_value(); }, 20));
  EXPECT_EQ(output, "answered");
  ASSERT_TRUE(ranOn.has_value());
  EXPECT_NE(*ranOn, mainThread);
}
