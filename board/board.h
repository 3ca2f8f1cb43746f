#pragma once
// Board owns the one board server process: a free port on 127.0.0.1, the login shell's PATH, the bundled
// Node.js running the server script with its environment, working folder and log, the exit report and the
// stop at quit.
//
// Threads: `start`, `stop` and the setting of `onExit` happen on the main thread. `onExit` and `waitReady`'s
// `done` are delivered through the main queue. A Board is always held by a shared_ptr (`Board::create`): the
// exit watcher holds it weakly, the readiness probe strongly while it runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_queue.h"
#include "platform/process.h"

class Board : public std::enable_shared_from_this<Board> {
 public:
  static std::shared_ptr<Board> create(platform::MainQueue& queue = platform::mainQueue());

  // 0 until `start` has run.
  std::int64_t port = 0;
  // Called on the main thread with the termination status (exit code or signal number) when the server ends
  // by itself. Cleared by `stop`.
  std::function<void(std::int32_t)> onExit;

  // "http://127.0.0.1:" + port, no trailing slash.
  std::string baseURL() const;

  // A TCP port on 127.0.0.1 that was free a moment ago, or 4141.
  static int freePort();
  // The PATH to give the server: the login shell's, with ~/.local/bin in front when missing; the fallback
  // when the shell fails or does not answer within `timeoutSeconds`.
  static std::string loginPath(double timeoutSeconds = 5.0);

  // Starts the server. Throws std::system_error (its what() is the platform's sentence) when the log cannot
  // be opened or the runtime cannot be started.
  void start();
  // Calls `done` once on the main queue: true when the server gave any HTTP answer to GET /api/version, false
  // when `timeout` seconds passed or the process is not running.
  void waitReady(double timeout, std::function<void(bool)> done);
  // Ends the server if it runs: SIGTERM, then SIGKILL after `graceSeconds`. Blocks at most about that long.
  void stop(double graceSeconds = 3.0);

  // The running server process, if started.
  std::shared_ptr<platform::Process> process() const { return process_; }

  explicit Board(platform::MainQueue& queue);

 private:
  platform::MainQueue& queue_;
  std::shared_ptr<platform::Process> process_;
  bool stopped_ = false;  // `stop` ran: a second call does nothing
};
