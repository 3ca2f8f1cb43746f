#pragma once
// QuitController: the one record of the app's quit, from the request to the end. The application asks it
// whether to quit (`shouldTerminate`, the delegate's `applicationShouldTerminate`): at once when nothing can
// be lost (no board, a board that stopped or is restarting, no page), else later. Later: the board's own page
// counts its running tasks for at most `QuitQuestion::countLimitSeconds` (another page gets the question
// without a count); a count of 0 quits, anything else asks, and only "Quit" quits. One question at a time: a
// request while one waits joins it. Each request has its number, so an answer that comes after the request
// was settled does nothing.
//
// SIGTERM (`watchSigterm`) settles the quit without the question: a request that waits for the count or for
// the user is dropped, its question closes as cancelled, and the application quits at once
// (`Application::terminateNow`). `willTerminate` (the delegate's `applicationWillTerminate`) ends the app's
// work once; from then on `ended()` is true and nothing starts any more.
//
// Threads: main thread only. Owned by the delegate. It calls the `Shell` only from within `shouldTerminate`
// and `willTerminate`, so the Shell may hold the delegate by a plain pointer; its timer, posted answers and
// the signal's handler hold the controller weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/main_queue.h"

class QuitController final : public std::enable_shared_from_this<QuitController> {
 public:
  // What the controller asks of the rest of the app.
  struct Shell {
    // Whether quitting now loses nothing: no board was started, it stopped or is restarting, or the board
    // view shows no page.
    std::function<bool()> losesNothing;
    // Whether the board view shows the running board's own page: only that page is asked for the count.
    std::function<bool()> showsBoard;
    // Asks the board page for its running tasks; the number, or nothing when it gave no whole number.
    std::function<void(std::function<void(std::optional<int>)>)> count;
    // The quit is settled: what runs with the app stops (called once).
    std::function<void()> end;
    std::function<void(const std::string&)> log;
  };

  QuitController(platform::Application& app, platform::MainQueue& queue, Shell shell);

  // From now on SIGTERM quits without the question: ignored by default, and handed to the main loop, where
  // it logs `sigtermLine`, settles the quit and ends the application without asking (also once the
  // controller is gone).
  void watchSigterm();

  platform::TerminateReply shouldTerminate();
  void willTerminate();

  enum class State {
    Idle,      // no quit was asked for, or the last one was cancelled
    Counting,  // a request waits for the page's count (or its time limit)
    Asking,    // a request waits for the user's answer
    Settled,   // SIGTERM asked: the app quits without a question
    Ended,     // `willTerminate` has run
  };
  State state() const { return state_; }
  // The app has quit: its board stopped, and nothing may start again.
  bool ended() const { return state_ == State::Ended; }

  static constexpr const char* sigtermLine = "SIGTERM: quitting and stopping the board";

 private:
  void ask(std::uint64_t request, std::optional<int> count);
  void settleBySignal();
  // Drops the request that waits (its answers no longer count) and its time limit.
  void dropRequest();

  platform::Application& app_;
  platform::MainQueue& queue_;
  Shell shell_;
  State state_ = State::Idle;
  std::uint64_t request_ = 0;
  std::optional<platform::TimerId> countLimit_;
  std::unique_ptr<platform::SignalSource> sigterm_;
};
