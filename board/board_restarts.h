#pragma once
// BoardRestarts: what an end of the board server that the app did not ask for leads to. The board is started
// again after a short delay that grows with each restart (0.5 s, 2 s, 5 s), at most `limit` times within
// `windowSeconds`; past that, the restarts give up and the end stands.
//
//   Running ──boardEnded──▶ Waiting ──delay──▶ Starting ──boardReady──▶ Running
//      │                                          │
//      │                     boardEnded (limit left) ─▶ Waiting
//      ├──boardEnded (limit reached) / giveUp ──▶ GaveUp     (final)
//      └──stop (from any state) ──────────────────▶ Stopped    (final)
//
// Threads: main thread only. The delay runs on the main queue that is passed in and the clock decides the
// window, so a test moves both forward without sleeping. Owns its one timer and cancels it when it stops,
// gives up or is destroyed; `startAgain` runs at most once per restart, never after `stop`.

#include <array>
#include <deque>
#include <functional>
#include <optional>

#include "platform/main_queue.h"

class BoardRestarts {
 public:
  enum class State {
    Running,   // the board runs, or is starting for the first time: an end of it was not asked for
    Waiting,   // after such an end: the next start waits out its delay
    Starting,  // started again; its answer is awaited
    GaveUp,    // no more restarts: the limit was reached, or a restart could not start or did not answer
    Stopped,   // the app quits: nothing starts any more
  };

  static constexpr int limit = 3;
  static constexpr double windowSeconds = 300.0;
  // The delay before the first, second and third restart within the window.
  static constexpr std::array<double, limit> delays{0.5, 2.0, 5.0};

  // What an end of the board led to.
  struct Decision {
    enum class Kind {
      Restart,       // `startAgain` runs after `delay`; this is restart number `count` within the window
      LimitReached,  // `limit` restarts within the window already: given up now
      None,          // not expected here (gave up before, stopping, or already waiting): nothing changes
    };
    Kind kind = Kind::None;
    int count = 0;
    double delay = 0;
  };

  BoardRestarts(platform::MainQueue& queue, platform::Clock& clock);
  ~BoardRestarts();
  BoardRestarts(const BoardRestarts&) = delete;
  BoardRestarts& operator=(const BoardRestarts&) = delete;

  State state() const { return state_; }
  // Waiting or Starting: the board is away and expected back.
  bool restarting() const { return state_ == State::Waiting || state_ == State::Starting; }

  // The board ended by itself (its process has been reaped). In Running or Starting: a restart when one is
  // left within the window (Waiting; `startAgain` runs once after the delay, entering Starting), else GaveUp.
  Decision boardEnded(std::function<void()> startAgain);
  // The started board answered: Starting becomes Running.
  void boardReady();
  // The board could not be started or did not answer: GaveUp, from any state but Stopped.
  void giveUp();
  // The app quits: a waiting restart is cancelled, and nothing starts from here on.
  void stop();

 private:
  void cancelTimer();

  platform::MainQueue& queue_;
  platform::Clock& clock_;
  State state_ = State::Running;
  std::deque<platform::Clock::TimePoint> restarts_;  // when each restart within the window was decided
  std::optional<platform::TimerId> timer_;
};
