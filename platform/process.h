#pragma once
// The one process API that serves every child the app starts: the board server, the login shell, the CLI runs
// and the install helper. Implemented by the GLib backend on GSubprocess.
//
// A child starts with the default disposition for every signal and an empty signal mask, whatever the app has
// set for itself (the app ignores SIGTERM, but `terminate` must still end its children). Only the three
// standard streams are inherited; every other descriptor is closed on exec.
//
// Threads: the end of a child is noticed by GLib's own worker, never by a thread of ours. Asynchronous
// results (`watchExit`, `runForOutput`) are delivered on the main context of the thread that asked for them,
// which for the app is the main loop. The blocking calls (`waitUntil`, `runForOutputBlocking`) run a private
// main context on the calling thread, so they neither need nor disturb the main loop; they return as soon as
// the child has ended.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// An environment block: names mapped to values, kept sorted.
class Environment {
 public:
  static Environment current();  // the app's own environment
  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  void remove(const std::string& name);
  std::vector<std::string> entries() const;  // "NAME=value"

 private:
  std::map<std::string, std::string> vars_;
};

struct SpawnOptions {
  enum class Stream { Null, Inherit, Pipe, File };

  std::filesystem::path executable;
  std::vector<std::string> arguments;                     // after argv[0], which is the executable's path
  std::optional<Environment> environment;                 // absent: the app's own
  std::optional<std::filesystem::path> workingDirectory;  // absent: the app's own
  Stream standardInput = Stream::Null;                    // Null or Inherit
  Stream standardOutput = Stream::Null;                   // Null, Inherit, Pipe or File
  Stream standardError = Stream::Null;  // Null, Inherit, Pipe (shares stdout's pipe) or File
  // With File: this open descriptor when it is not -1 (the caller keeps and closes its own), else
  // `outputFile`, opened for append without following a link at its name and without blocking (created 0644
  // when missing); a name that is not a regular file is a launch failure.
  int outputDescriptor = -1;
  std::filesystem::path outputFile;
  // The signal the child gets when the thread that started it dies (0: none); a system without such a signal
  // (only Linux has it) ignores it, so callers set it without asking which system runs. Only for children
  // started from a thread that lives as long as the app (the main thread, or a LoopThread that the entry
  // point keeps to the end): the board ends with the app even after a crash or kill -9.
  int parentDeathSignal = 0;
  // The child leads a new session, so it outlives the app and its terminal.
  bool detach = false;
  // Added to the child's nice value: a positive number runs it at a lower CPU priority than the app.
  int niceness = 0;
  // Descriptors of the app handed to the child: the first of each pair (which stays the caller's) becomes
  // the second (3 or above) in the child.
  std::vector<std::pair<int, int>> inheritedDescriptors;
};

class Process {
 public:
  // Starts the child. On failure (missing executable, no permission, bad working folder, unusable output
  // file) returns nullptr and sets `error` to the errno-style error; nothing is left running.
  static std::shared_ptr<Process> spawn(const SpawnOptions& options, std::error_code& error);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;  // kept after the child has ended
  // Whether the child still runs. Never blocks, needs no main loop.
  bool running() const;

  // Signals are never sent to a child that has already ended (its number may belong to another process).
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  // Blocks until the child has ended or `deadline` has passed; returns whether it ended. While waiting it
  // drains a standard-output pipe, so a large answer cannot stall the child.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  // Calls `handler` once with the termination status when the child ends, on the main context of the calling
  // thread. Set at most once, right after spawn.
  void watchExit(std::function<void(int status)> handler);

  // The backend's own state.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One run of a program for its answer on standard output: the spawn, the wait with a limit and the read,
// which the login shell, the CLI verification and the plugin activation share.
struct RunLimits {
  std::chrono::milliseconds limit{5000};  // from the spawn; at the limit the child gets SIGTERM
  // After SIGTERM, the child gets SIGKILL if it still runs this much later (asynchronous runs only; zero: no
  // SIGKILL).
  std::chrono::milliseconds killAfter{0};
  std::size_t maxOutput = 1 << 20;  // bytes kept; the rest is read and dropped, so the child never stalls
};

struct RunResult {
  enum class Outcome { Finished, TimedOut, LaunchFailed };
  Outcome outcome = Outcome::LaunchFailed;
  int status = -1;         // with Finished: exit code or signal number
  std::string output;      // with Finished: standard output, at most `maxOutput` bytes
  bool truncated = false;  // more output came than was kept
  std::error_code error;   // with LaunchFailed
};

// Starts `options` with standard output piped (the options' own stdout setting is replaced) and calls `done`
// once on the calling thread's main context: Finished when the child has ended and its output is read,
// TimedOut at the limit (the child gets SIGTERM then, SIGKILL `killAfter` later), or LaunchFailed, which is
// also delivered later, never inside the call.
void runForOutput(const SpawnOptions& options, const RunLimits& limits, std::function<void(RunResult)> done);
// The same, blocking the calling thread on a private main context. A child past its limit gets SIGTERM and
// is not waited for.
RunResult runForOutputBlocking(const SpawnOptions& options, const RunLimits& limits);

}  // namespace platform
