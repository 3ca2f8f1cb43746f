#pragma once
// BoardLaunch: the board's start, begun by the entry point before the toolkit loads. The login shell runs on
// a thread of its own, and the board server starts there the moment its PATH is known, once this start is
// known to be the app's one instance (which the application keeps, and the launch asks); the main thread
// loads the toolkit, the web engine and the window meanwhile. The launch sequence takes the PATH and the
// started server through its services (`AppServices::standard`) as if it had started them itself, so its
// failure texts and what the window shows stay as they are.
//
// Threads: every method runs on the main thread; the shell and the server's launch run on the launch thread,
// which lives until the BoardLaunch is destroyed (the server ends with it when the app dies). Answers come on
// the main loop.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/background.h"

class BoardLaunch : public std::enable_shared_from_this<BoardLaunch> {
 public:
  // Whether this start is the app's one instance, nothing until that is known
  // (`Application::primaryInstance`). Asked on the launch thread as well as the main thread; its answer, once
  // given, does not change.
  using Instance = std::function<std::optional<bool>()>;

  // Starts the launch thread and the login shell on it.
  static std::shared_ptr<BoardLaunch> begin(Instance primary);
  // Stops a server that nobody took, then ends the launch thread.
  ~BoardLaunch();

  // It is now known whether this start is the app's one instance. The one instance: the server starts as soon
  // as the PATH is known (at once if it is known already). Another: no server starts; this start only hands
  // its opening to the running app.
  void instanceKnown();
  // Calls `done` once on the main loop with the login shell's PATH, after the server's early launch was tried
  // (when it was allowed by then).
  void whenPath(std::function<void(std::string)> done);
  // The server launched early, once: nothing when none was launched (not allowed yet, or already taken);
  // throws what its launch threw (std::system_error).
  std::optional<Board::Launched> take();
  // Runs `task` on the launch thread, for a child process of the app that must neither hold the main loop
  // while it starts (a fork of the whole app and the wait for its exec) nor outlive the app: what the task
  // starts asynchronously reports back on the launch thread.
  void runOnLaunchThread(std::function<void()> task);

  explicit BoardLaunch(Instance primary);

 private:
  // Whether this start is known to be the one instance.
  bool primary() const { return primary_().value_or(false); }

  void pathKnown(std::string path);  // on the launch thread
  void launchNow();                  // on the launch thread
  void answerWaiters();              // on the main thread

  std::unique_ptr<platform::LoopThread> thread_;
  std::mutex mutex_;
  const Instance primary_;
  std::optional<std::string> path_;
  bool launchPosted_ = false;
  bool launchTried_ = false;
  std::optional<Board::Launched> launched_;
  std::exception_ptr error_;
  bool taken_ = false;
  std::vector<std::function<void(std::string)>> waiters_;  // main thread only
};
