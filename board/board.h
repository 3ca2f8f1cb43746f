#pragma once
// Board owns the one board server process: a free port on 127.0.0.1, the login shell's PATH, the bundled
// Node.js running the server script with its environment, working folder and log, the exit report, the
// readiness probe and the stop at quit.
//
// Threads: everything runs on the main thread and nothing blocks it except `stop`; only `launch`, and
// `loginPath`, whose answer comes on the main context of the thread that asked, may run on another thread.
// `onExit`'s and `waitReady`'s answers arrive on the main loop. A Board is always held by a shared_ptr
// (`Board::create`): the exit report holds it weakly, the readiness probe strongly while it runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"
#include "platform/process.h"

class Board : public std::enable_shared_from_this<Board> {
 public:
  static std::shared_ptr<Board> create(platform::MainQueue& queue = platform::mainQueue());

  // The PATH used when the login shell gives none (~/.local/bin goes in front of it).
  static constexpr const char* fallbackPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

  // 0 until `start` has run.
  std::int64_t port = 0;
  // Called on the main thread with the termination status (exit code or signal number) when the server ends
  // by itself. Cleared by `stop`.
  std::function<void(std::int32_t)> onExit;

  // "http://127.0.0.1:" + port, no trailing slash.
  std::string baseURL() const;

  // The server answers only requests that carry the key of its launch in this header (GET /api/version
  // aside). The key is made anew for every launch, handed to the server in its environment (`keyVariable`),
  // never on its command line, and never logged.
  static constexpr const char* keyHeader = "X-Brell-Board-Key";
  static constexpr const char* keyVariable = "BRELL_OSK_BOARD_KEY";
  // The server takes the listening socket that the app bound as this descriptor.
  static constexpr const char* listenVariable = "BRELL_OSK_BOARD_FD";
  static constexpr int listenDescriptor = 3;
  // The key of the running server (empty before `start`).
  const std::string& key() const { return key_; }
  // 256 random bits from the kernel, as 64 hex digits.
  static std::string newKey();
  // Where the user's own tools find the port and key of the running board: "board.json" in the app's folder
  // of the runtime directory (a 0700 folder, the file 0600). Written at each start, removed at `stop`.
  static std::filesystem::path accessFile();
  // The server exits with these statuses when it cannot have the data folder to itself: another board
  // uses it, or its lock name holds something that is not a lock.
  static constexpr int folderInUseStatus = 3;
  static constexpr int lockPlantedStatus = 4;
  // The server's working folder, which holds its data and its lock.
  static std::filesystem::path workingFolder();

  // A TCP port on 127.0.0.1 that was free a moment ago, or 4141.
  static int freePort();
  // The shell whose login PATH the server gets: SHELL when set, else the account's shell from the password
  // database, else /bin/sh.
  static std::string loginShell();
  // Finds the PATH to give the server without blocking: runs the user's login shell, which prints its PATH
  // between two marks, and calls `done` once on the main context of the thread that asked (the main loop, or
  // BoardLaunch's launch thread) with that PATH, or with `fallbackPath` when the shell fails or does not
  // answer within `timeoutSeconds`; ~/.local/bin goes in front when missing. A shell past its time gets
  // SIGTERM, and SIGKILL `graceSeconds` later.
  static void loginPath(std::function<void(std::string)> done, double timeoutSeconds = 5.0,
                        double graceSeconds = 3.0);
  // The PATH that a login shell's output gives (with ~/.local/bin in front when missing); the fallback when
  // the output holds no marked, non-empty UTF-8 PATH.
  static std::string pathFromShellOutput(std::string_view output);

  // Starts the server with `path` as its PATH, on a new free port. Throws std::system_error (its what() is
  // the platform's sentence) when the data folder cannot be made, the runtime cannot be started, or the
  // server started before still runs (one server at a time works in the data folder); nothing is launched
  // then. The first start makes a new board log; a later start of the same Board (a restart) goes on writing
  // to that log, so that what the ended server wrote stays beside what the new one writes.
  void start(const std::string& path);

  // `start` in two halves, so that the server can be launched on another thread before its Board exists:
  // `launch` touches no Board and may run on any thread (one that lives as long as the server: the server
  // gets SIGTERM when that thread ends); `adopt`, on the main thread, makes it this board's server, its log
  // this board's log, and watches its exit.
  struct Launched {
    std::int64_t port = 0;
    std::string key;
    std::shared_ptr<platform::Process> process;
    int log = -1;  // the board log the server writes to; owned by whoever holds the Launched until `adopt`
    std::string logText;  // a new log's place, as `logText()` tells it
    // Ends a server that no Board took over, as `stop` ends a Board's, and closes its log. Any thread; blocks
    // for at most `graceSeconds`.
    void discard(double graceSeconds = 3.0);
  };
  // Launches the server with a new key, writing to `log`, or to a new board log when `log` is -1. The app
  // binds 127.0.0.1 on a port the kernel picks and hands the listening socket to the server, so the port is
  // never free for another program to take; when no socket can be bound the server is told `freePort()`.
  // Throws as `start` does; a new log is closed again then.
  static Launched launch(const std::string& path, int log = -1);
  void adopt(Launched launched);
  // Calls `done` once on the main loop: true when the server gave any HTTP answer to GET /api/version and the
  // socket that answers on the port is the started process's own; false when `timeout` seconds passed, the
  // process is not running, or another program answered on the port (then `answeredByAnother` is true).
  void waitReady(double timeout, std::function<void(bool)> done);
  // The last readiness probe got its answer from a socket that is not the board process's: another program
  // (perhaps another account's) took the port. Reset by `start`.
  bool answeredByAnother() const { return answeredByAnother_; }
  // Ends the server if it runs: SIGTERM, then SIGKILL after `graceSeconds`. Returns as soon as the server has
  // ended, at the latest after the grace.
  void stop(double graceSeconds = 3.0);

  // Where the board log of this run is, as the user names it ("~/.local/state/Brell_osk/board.log"): the log
  // folder, or the runtime folder when the log folder cannot be written, or "standard error" (the app's own)
  // when neither can. Empty before the first start.
  const std::string& logText() const { return logText_; }
  // Why the board's data folder cannot be written, in the user's words ("The disk is full", "Brell_osk cannot
  // write to ~/.local/share/Brell OSK"), or nothing when it can (as far as can be told without writing).
  static std::optional<std::string> storageProblem();

  // The running server process, if started.
  std::shared_ptr<platform::Process> process() const { return process_; }

  explicit Board(platform::MainQueue& queue);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

 private:
  void probe(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point deadline,
             std::function<void(bool)> done);

  void removeAccessFile();

  platform::MainQueue& queue_;
  std::shared_ptr<platform::Process> process_;
  bool stopped_ = false;  // `stop` ran: a second call does nothing
  int log_ = -1;          // the board log of this run, made by the first start
  std::string logText_;
  std::string key_;
  bool answeredByAnother_ = false;
};
