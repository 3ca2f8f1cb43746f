#pragma once
// BoardSession: the board's life in the app, from the login shell's PATH to the quit, with one owner. It
// holds the Board (the server process, its port and key), the hand-over of the server that the launch thread
// started (through `AppServices::startBoard`), the restarts after ends that nobody asked for
// (BoardRestarts), the PATH and launch number that a restart uses again, the board page's address and route
// to show again on the new port, and one state with the reason for a stop. It decides whether an address is
// the running board's page, and owns the failure texts, one for each reason.
//
//   Launching ──start──▶ Starting ──answered──▶ Ready ──ended (restart left)──▶ Restarting
//                            │                    ▲                               │
//                            │                    └───────────── answered ────────┘
//   cannot start, no answer, another program on the port, ended for good ──▶ Stopped (reason)
//   any state ──quit──▶ Quitting (final)
//
// The delegate asks it and shows what it says: it touches no view and no window. Threads: main thread
// only. Ownership: a member of the delegate, made with its services; the board's reports reach it through
// the delegate, which checks the launch number for answers about an earlier board. Nothing throws: a board
// that cannot start becomes a stop with its reason.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_services.h"
#include "board/board_restarts.h"

class Board;

class BoardSession {
 public:
  enum class State {
    Launching,   // the login shell's PATH is awaited: no board yet, and no address is the board's
    Starting,    // the board was started; its first answer is awaited
    Ready,       // the board answered: its page may be shown
    Restarting,  // it ended by itself and is started again after a delay (BoardRestarts: waiting, starting)
    Stopped,     // it could not start, did not answer, or ended for good: `stopReason` says why
    Quitting,    // the app quits: nothing starts or is shown any more
  };
  // Why the window shows a failure; all but PageCrashed stop the board's life.
  enum class Reason {
    CouldNotStart,  // the server could not be launched (detail: the platform's sentence)
    NoAnswer,       // no answer within `readyTimeout`
    PortTaken,      // another program answered on the board's port: its page is never shown
    Ended,          // the board ended by itself and no restart is left (detail: the exit status)
    FolderInUse,    // another board uses the data folder (exit status Board::folderInUseStatus)
    LockPlanted,    // the data folder's lock name holds no lock (detail: its path)
    PageCrashed,    // the board page's web process ended twice; the board itself runs on
  };

  // How long the first answer of a started board is waited for.
  static constexpr double readyTimeout = 30.0;

  explicit BoardSession(const AppServices& services);
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  State state() const { return state_; }
  bool quitting() const { return state_ == State::Quitting; }
  // Set in Stopped (and kept into Quitting).
  std::optional<Reason> stopReason() const { return reason_; }
  const std::shared_ptr<Board>& board() const { return board_; }
  // The running board's origin ("http://127.0.0.1:4242"): empty before the first start, and while a board
  // that could not start has no port.
  std::string origin() const;
  // Whether `url` (an address or an origin) is the running board's own page (ui/board_page.h).
  bool isBoardPage(std::string_view url) const;
  // This version's board has answered once (the start was recorded).
  bool answeredOnce() const { return answeredOnce_; }
  // The PATH of the first start, used again by the restarts.
  const std::string& path() const { return path_; }
  // The number of the latest start: an answer about an earlier board counts for nothing.
  std::uint64_t launch() const { return launch_; }

  // Starts the board with `path` (the first start takes over the launch thread's server): Starting, or
  // Restarting's next board. False when it could not start: Stopped with CouldNotStart.
  bool start(const std::string& path);
  // Asks the started board for its answer, for up to `readyTimeout` seconds.
  void waitReady(std::function<void(bool)> done);

  // What the board's answer (true) or its absence (false) leads to.
  enum class Answer {
    Ignored,    // the board stopped, waits for its restart, or the app quits
    First,      // this version's board answered for the first time: record the start, show its page
    Again,      // a restarted board answered: show the page that was shown before
    PortTaken,  // another program answered on the port: Stopped
    Exited,     // the process has ended: its exit report decides
    NoAnswer,   // Stopped
  };
  Answer answered(bool ready);

  // The board ended by itself with `code`. `shown` is the board view's address, kept (once) to show the same
  // page again on the next board. A restart left: Restarting, and `startAgain` runs after the delay (never
  // after `quit`); else Stopped with the reason. Nothing in Quitting (Decision::None).
  BoardRestarts::Decision ended(std::int32_t code, const std::optional<std::string>& shown,
                                std::function<void()> startAgain);

  // A route that a menu command asked for while the board is away: shown once it is back.
  void keepRoute(std::string route) { route_ = std::move(route); }
  // The route to show at the first answer (the kept one, else `fallback`); forgets the kept address.
  std::string takeRoute(std::string_view fallback);
  // The full address to show on the restarted board: the kept page with the kept route; forgets both.
  std::string takeAddressAgain();

  // The app quits: a waiting restart never comes and nothing starts from here on.
  void quit();

  // The window's sentence for `reason`, with `detail` where the reason has one.
  static std::string failureText(Reason reason, std::string_view detail = {});
  // The sentence for the stop, a data folder that cannot be written named first (on a line of its own) when
  // that can be the cause.
  std::string failureText() const;

 private:
  void stop(Reason reason, std::string detail = {});

  AppServices services_;
  std::shared_ptr<Board> board_;
  BoardRestarts restarts_;
  State state_ = State::Launching;
  std::optional<Reason> reason_;
  std::string detail_;
  bool answeredOnce_ = false;
  std::string path_;
  std::uint64_t launch_ = 0;
  // The path, query and fragment of the board page that the view showed when the board ended, and a route
  // that a menu command asked for meanwhile.
  std::optional<std::string> address_;
  std::optional<std::string> route_;
};
