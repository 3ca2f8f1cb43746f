#pragma once
// The one process wrapper that serves every child the app starts: the board server, the login shell, the CLI
// runs and the install helper.
//
// A child starts with the default disposition for every signal and an empty signal mask, whatever the app has
// set for itself (the app ignores SIGTERM, but `terminate` must still end its children). Only the three
// standard streams are inherited; every other descriptor is closed on exec.
//
// Thread safety: all members may be called from any thread. The child is reaped exactly once, by whichever of
// `running`, `wait*` or the exit watcher notices its end first; the status is kept for the others.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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
  std::filesystem::path outputFile;     // with File: opened for append (created 0644 if missing)
  // Linux: the signal the child gets when the thread that started it dies (0: none). Only for children
  // started from the main thread, which lives as long as the app: the board ends with the app even after a
  // crash or kill -9.
  int parentDeathSignal = 0;
  // The child leads a new session, so it outlives the app and its terminal.
  bool detach = false;
};

class Process {
 public:
  // Starts the child. On failure (missing executable, no permission, bad working folder, unwritable output
  // file) returns nullptr and sets `error`; nothing is left running.
  static std::shared_ptr<Process> spawn(const SpawnOptions& options, std::error_code& error);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  // Whether the child still runs. Never blocks.
  bool running();
  // Exit code, or the number of the signal that ended the child; absent while it runs.
  std::optional<int> terminationStatus();

  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  // Polls every `interval` until the child has ended or `deadline` has passed; returns whether it ended.
  // While waiting it drains a standard-output pipe, so a large answer cannot stall the child.
  bool waitUntil(std::chrono::steady_clock::time_point deadline,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  // Blocks until the child has ended; returns its termination status.
  int wait();

  // Reads the standard-output pipe to its end (after the child has ended, this returns promptly) and returns
  // all that was read, including what earlier drains took in.
  std::string readOutput();

  // Calls `handler` once, on a watcher thread, with the termination status when the child ends. Post to the
  // main queue from it. Set at most once, right after spawn.
  void watchExit(std::function<void(int status)> handler);

 private:
  struct State;
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
