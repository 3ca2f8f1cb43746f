// The process wrapper's promises that the board, the login shell and the CLI runs rely on.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/test_env.h"

using namespace testing_support;
using platform::Process;
using platform::SpawnOptions;
using Clock = std::chrono::steady_clock;

namespace {

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  options.standardOutput = SpawnOptions::Stream::Pipe;
  return options;
}

std::string runToEnd(const SpawnOptions& options) {
  std::error_code error;
  auto process = Process::spawn(options, error);
  if (!process) return "spawn failed: " + error.message();
  process->wait();
  return process->readOutput();
}

}  // namespace

TEST(ProcessTest, LaunchFailuresGiveThePlatformError) {
  TempDir dir;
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
    EXPECT_EQ(error.message(), std::generic_category().message(c.error));
  }
}

TEST(ProcessTest, ChildGetsItsWorkingFolderEnvironmentAndArguments) {
  TempDir dir;
  auto options = shell("pwd; echo \"$ONLY|${HOME-unset}\"; printf '<%s>' \"$@\"");
  options.arguments.insert(options.arguments.end(), {"sh", "a b", ""});
  options.workingDirectory = dir.path();
  platform::Environment env;
  env.set("ONLY", "this");
  options.environment = env;
  EXPECT_EQ(runToEnd(options), dir.path().string() + "\nthis|unset\n<a b><>");
}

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
  ASSERT_TRUE(process) << error.message();

  process->terminate();
  EXPECT_TRUE(process->waitUntil(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(process->terminationStatus(), std::optional<int>(SIGTERM));
}

TEST(ProcessTest, WaitingDrainsALargeAnswer) {
  auto options = shell("head -c 3000000 /dev/zero | tr '\\0' x");
  std::error_code error;
  auto process = Process::spawn(options, error);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->waitUntil(Clock::now() + std::chrono::seconds(10), std::chrono::milliseconds(100)));
  EXPECT_EQ(process->readOutput(), std::string(3000000, 'x'));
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
    std::fflush(stdout);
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
  process->wait();
  EXPECT_EQ(readFile(file), "out\n");

  // A child that cannot start is still a launch failure, and nothing of it lands in the output file.
  options.executable = dir / "missing";
  EXPECT_EQ(spawnWithoutOwnStreams(options, error), nullptr);
  EXPECT_EQ(error.value(), ENOENT);
  EXPECT_EQ(readFile(file), "out\n");
}
