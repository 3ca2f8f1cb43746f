// The process API's promises that the board, the login shell and the CLI runs rely on.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tests/integration/board_fake_bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using platform::Process;
using platform::RunLimits;
using ChildRun = platform::RunResult;
using platform::SpawnOptions;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps a script for `/bin/sh -c`. The arguments leave out the program's own name, and standard
// output goes to a pipe because readOutput collects the text from there.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  options.standardOutput = SpawnOptions::Stream::Pipe;
  return options;
}

// A failed spawn comes back as text, so the caller's comparison prints the reason instead of
// running into a null process.
std::string runToEnd(const SpawnOptions& options) {
  std::error_code error;
  auto process = Process::spawn(options, error);
  if (!process) return "spawn failed: " + error.message();
  waitForExit(*process);
  return readOutput(*process);
}

}  // namespace

// A launch failure must show as a null process plus the errno value of the step that failed.
// `/bin/true` is there to be run, so ENOENT in the third case points to the working folder and not
// to the program.
TEST(ProcessTest, LaunchFailuresGiveThePlatformError) {
  TempDir dir;
  // Mode 0644 has no execute bit at all, so starting the file gives EACCES even when the tests run
  // as root.
  writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::filesystem::path executable;
    std::optional<std::filesystem::path> cwd;
    int error;
  };
  const Case cases[] = {
      {"missing executable", dir / "missing", std::nullopt, ENOENT},
      {"not executable", dir / "not-executable", std::nullopt, EACCES},
      {"missing working folder", "/bin/true", dir / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.executable = c.executable;
    options.workingDirectory = c.cwd;
    std::error_code error;
    EXPECT_EQ(Process::spawn(options, error), nullptr);
    EXPECT_EQ(error.value(), c.error);
    // Compares the text as well, since callers show message() to people and not the number.
    EXPECT_EQ(error.message(), std::generic_category().message(c.error));
  }
}

TEST(ProcessTest, ChildGetsItsWorkingFolderEnvironmentAndArguments) {
  TempDir dir;
  // `${HOME-unset}` prints "unset" only if HOME is absent, so it shows that the given environment
  // replaces the parent's instead of adding to it. printf repeats its format for each argument,
  // which makes an empty argument visible as `<>`.
  auto options = shell("pwd; echo \"$ONLY|${HOME-unset}\"; printf '<%s>' \"$@\"");
  // After `-c script` the shell takes the next word as `$0`. "sh" fills that place, so `"$@"`
  // starts at "a b".
  options.arguments.insert(options.arguments.end(), {"sh", "a b", ""});
  options.workingDirectory = dir.path();
  platform::Environment env;
  env.set("ONLY", "this");
  options.environment = env;
  EXPECT_EQ(runToEnd(options), dir.path().string() + "\nthis|unset\n<a b><>");
}

// Both an ignored signal and a blocked one stay that way across exec. Unless spawn resets the two
// of them for the child, terminate() would have no effect on a program that does not handle
// SIGTERM itself.
TEST(ProcessTest, ChildStartsWithSigtermAtItsDefaultWhileTheParentIgnoresIt) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  SpawnOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"1000"};
  std::error_code error;
  auto process = Process::spawn(options, error);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &old, nullptr);
  // Checked only after the mask and the handler are back: ASSERT leaves the test at once, and
  // later tests in this process would otherwise run with SIGTERM blocked and ignored.
  ASSERT_TRUE(process) << error.message();

  process->terminate();
  // Five seconds against a sleep of 1000: a true result means the signal ended the child.
  EXPECT_TRUE(process->waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(terminationStatus(*process), std::optional<int>(SIGTERM));
}

TEST(ProcessTest, WaitingDrainsALargeAnswer) {
  // Three million bytes are far more than a pipe holds, so `head` and `tr` can finish only if
  // waitUntil reads while it waits. Without that, child and parent would wait for each other until
  // the deadline.
  auto options = shell("head -c 3000000 /dev/zero | tr '\\0' x");
  std::error_code error;
  auto process = Process::spawn(options, error);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->waitUntil(Clock::now() + std::chrono::seconds(10)));
  // What was read during the wait must be kept and handed out here, complete to the last byte.
  EXPECT_EQ(readOutput(*process), std::string(3000000, 'x'));
}

// The background sleep inherits the pipe's write end, so end-of-file would not come for 1000
// seconds. Reading has to stop on the child's exit followed by silence; the pid file lets the test
// kill the sleep afterwards.
TEST(ProcessTest, ReadingEndsOnceTheChildIsGoneEvenIfAGrandchildHoldsThePipe) {
  TempDir dir;
  std::error_code error;
  auto process =
      Process::spawn(shell("echo hi; sleep 1000 & echo $! > '" + (dir / "pid").string() + "'"), error);
  ASSERT_TRUE(process) << error.message();
  waitForExit(*process);
  EXPECT_EQ(readOutput(*process), "hi\n");  // returns after a second of silence, not when sleep ends
  ::kill(std::stoi(readFile(dir / "pid")), SIGKILL);
}

TEST(ProcessTest, StreamsGoWhereAskedEvenWhenTheAppsOwnStreamsAreClosed) {
  TempDir dir;
  auto file = dir / "out.log";
  SpawnOptions options = shell("echo out; echo err >&2");
  options.standardInput = SpawnOptions::Stream::Inherit;
  options.standardOutput = SpawnOptions::Stream::File;
  options.standardError = SpawnOptions::Stream::Null;
  options.outputFile = file;

  // With descriptors 0 and 1 closed, the new descriptors take those numbers.
  auto spawnWithoutOwnStreams = [](const SpawnOptions& spawnOptions, std::error_code& error) {
    // Text still buffered for stdout has to leave before descriptor 1 is closed, or a later flush
    // could write it to whatever has taken that number.
    std::fflush(stdout);
    // The copies start at 10 to keep 0 and 1 free for spawn, and close-on-exec keeps them out of
    // the child.
    int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 10), savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
    ::close(0);
    ::close(1);
    auto process = Process::spawn(spawnOptions, error);
    ::dup2(savedIn, 0);
    ::dup2(savedOut, 1);
    ::close(savedIn);
    ::close(savedOut);
    return process;
  };
  std::error_code error;
  auto process = spawnWithoutOwnStreams(options, error);
  ASSERT_TRUE(process) << error.message();
  waitForExit(*process);
  EXPECT_EQ(readFile(file), "out\n");

  // A child that cannot start is still a launch failure, and nothing of it lands in the output file.
  options.executable = dir / "missing";
  EXPECT_EQ(spawnWithoutOwnStreams(options, error), nullptr);
  EXPECT_EQ(error.value(), ENOENT);
  // Still the text of the first run: the failed launch neither added to the file nor emptied it.
  EXPECT_EQ(readFile(file), "out\n");
}

// The callback must come from the main loop, after runForOutput has returned, and exactly once,
// whether the child ends by itself or meets the limit.
TEST(ProcessTest, RunForOutputReportsOnceOnTheMainLoop) {
  TempDir dir;
  auto pidFile = (dir / "pid").string();
  using Outcome = ChildRun::Outcome;
  struct Case {
    const char* name;
    std::string script;
    RunLimits limits;
    Outcome outcome;
    // The exit code of a finished child, or -1 for one stopped at the limit.
    int status;
    std::string output;
    bool truncated;
  };
  auto limits = [](int limitMs, int killAfterMs, std::size_t maxOutput) {
    RunLimits l;
    l.limit = std::chrono::milliseconds(limitMs);
    l.killAfter = std::chrono::milliseconds(killAfterMs);
    l.maxOutput = maxOutput;
    return l;
  };
  const Case cases[] = {
      {"answer and exit status", "printf 'one\\ntwo'; echo err >&2; exit 4", limits(10000, 0, 1000),
       Outcome::Finished, 4, "one\ntwo", false},
      {"output past the cap is dropped, the child still finishes", "head -c 3000000 /dev/zero | tr '\\0' x",
       limits(20000, 0, 1000), Outcome::Finished, 0, std::string(1000, 'x'), true},
      // The background sleep keeps the pipe open after the child has ended.
      {"a grandchild holding the pipe", "echo hi; sleep 1000 & echo $! > '" + pidFile + "'",
       limits(20000, 0, 1000), Outcome::Finished, 0, "hi\n", false},
      {"past the limit", "echo $$ > '" + pidFile + "'; exec sleep 1000", limits(300, 0, 1000),
       Outcome::TimedOut, -1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since a pid left by an earlier case could by now belong to another
    // process, which the end of the loop would kill.
    writeFile(dir / "pid", "");
    std::optional<ChildRun> result;
    int calls = 0;
    platform::runForOutput(shell(c.script), c.limits, [&](ChildRun r) {
      result = std::move(r);
      ++calls;
    });
    EXPECT_EQ(calls, 0) << "never inside the call";
    // The wait of 15 seconds is shorter than the 20-second limits above, so the capped and the
    // grandchild case must finish by themselves and not through a timeout.
    ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }, 15));
    // The condition never holds, so the loop turns for another 0.2 seconds and a second callback
    // would get its chance to be counted.
    runMainLoopUntil([] { return false; }, 0.2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result->outcome, c.outcome);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->truncated, c.truncated);
    std::string pid = readFile(dir / "pid");
    if (!pid.empty()) {
      pid_t child = std::stoi(pid);
      if (c.outcome == Outcome::TimedOut) {
        // `exec` gave the sleep the shell's pid, so `$$` names the very process that was
        // signalled. With killAfter at 0 no SIGKILL follows, so SIGTERM alone must have ended it.
        EXPECT_TRUE(runMainLoopUntil([&] { return processGone(child); }, 5)) << "SIGTERM at the limit";
      }
      ::kill(child, SIGKILL);
    }
  }
}

TEST(ProcessTest, RunForOutputKillsAChildThatIgnoresSigtermAfterTheGrace) {
  TempDir dir;
  auto pidFile = (dir / "pid").string();
  // With 0 the child is left running after SIGTERM; with 300 it is killed about 600 ms after the
  // start, 300 for the limit and 300 for the grace.
  for (int killAfterMs : {0, 300}) {
    SCOPED_TRACE(killAfterMs);
    writeFile(dir / "pid", "");
    RunLimits limits;
    limits.limit = std::chrono::milliseconds(300);
    limits.killAfter = std::chrono::milliseconds(killAfterMs);
    std::optional<ChildRun> result;
    // `trap ''` makes the shell ignore SIGTERM, and the short sleeps it starts inherit that, so
    // only SIGKILL can end the loop.
    platform::runForOutput(shell("trap '' TERM; echo $$ > '" + pidFile + "'; while :; do sleep 0.05; done"),
                           limits, [&](ChildRun r) { result = std::move(r); });
    ASSERT_TRUE(runMainLoopUntil([&] { return result.has_value(); }, 10));
    EXPECT_EQ(result->outcome, ChildRun::Outcome::TimedOut);
    pid_t child = std::stoi(readFile(dir / "pid"));
    bool gone = runMainLoopUntil([&] { return processGone(child); }, 2);
    // For 0 the two seconds pass in full and the child must still be alive; the test then kills it
    // itself.
    EXPECT_EQ(gone, killAfterMs > 0);
    if (!gone) ::kill(child, SIGKILL);
  }
}

TEST(ProcessTest, RunForOutputBlockingGivesTheSameOutcomes) {
  TempDir dir;
  RunLimits limits;
  limits.limit = std::chrono::seconds(10);
  auto finished = platform::runForOutputBlocking(shell("echo answer; exit 2"), limits);
  EXPECT_EQ(finished.outcome, ChildRun::Outcome::Finished);
  EXPECT_EQ(finished.status, 2);
  EXPECT_EQ(finished.output, "answer\n");

  SpawnOptions missing;
  missing.executable = dir / "missing";
  auto failed = platform::runForOutputBlocking(missing, limits);
  // There is no process pointer to be null here, so a failed start is an outcome of its own, with
  // the cause in `error`.
  EXPECT_EQ(failed.outcome, ChildRun::Outcome::LaunchFailed);
  EXPECT_EQ(failed.error.value(), ENOENT);

  limits.limit = std::chrono::milliseconds(200);
  auto start = Clock::now();
  // `exec` puts the sleep in the shell's place, so the signal at the limit reaches it directly and
  // no sleep is left behind.
  auto late = platform::runForOutputBlocking(shell("exec sleep 1000"), limits);
  EXPECT_EQ(late.outcome, ChildRun::Outcome::TimedOut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Following the link would write into a file that the caller did not name, and opening a named
// pipe for writing normally blocks until a reader comes.
TEST(ProcessTest, AnOutputFileThatIsALinkOrNotARegularFileIsALaunchFailure) {
  TempDir dir;
  writeFile(dir / "target", "kept\n");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    SpawnOptions options = shell("echo out");
    options.standardOutput = SpawnOptions::Stream::File;
    options.outputFile = dir / name;
    std::error_code error;
    EXPECT_EQ(Process::spawn(options, error), nullptr);  // returns at once: a named pipe never blocks it
    // Only the presence of an error is checked, because the two refusals need not share one errno
    // value.
    EXPECT_TRUE(error);
  }
  // The link's target was neither emptied nor written to.
  EXPECT_EQ(readFile(dir / "target"), "kept\n");
}
