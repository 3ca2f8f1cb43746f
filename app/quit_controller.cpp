// Quitting: the board page counts its running tasks, the user confirms while any run (or when the page cannot
// tell), then the board stops and the update step runs. The controller keeps the quit's state; the delegate's
// side, at the end, answers its questions about the board and the page.

#include "app/quit_controller.h"

#include <csignal>

#include "app/app_delegate.h"
#include "app/quit_question.h"
#include "app/working_watch.h"
#include "board/board.h"

QuitController::QuitController(platform::Application& app, platform::MainQueue& queue, Shell shell)
    : app_(app), queue_(queue), shell_(std::move(shell)) {}

void QuitController::watchSigterm() {
  std::signal(SIGTERM, SIG_IGN);
  std::weak_ptr<QuitController> weak = weak_from_this();
  sigterm_ = app_.watchSignal(SIGTERM, [weak, log = shell_.log, &app = app_] {
    log(sigtermLine);
    if (auto self = weak.lock()) self->settleBySignal();
    app.terminateNow();
  });
}

void QuitController::settleBySignal() {
  if (state_ == State::Ended) return;
  // A request that still waits for the page or the user is settled: their answers no longer count.
  dropRequest();
  state_ = State::Settled;
}

void QuitController::dropRequest() {
  ++request_;
  if (countLimit_) queue_.cancel(*countLimit_);
  countLimit_.reset();
}

platform::TerminateReply QuitController::shouldTerminate() {
  switch (state_) {
    case State::Settled:
    case State::Ended:
      return platform::TerminateReply::Now;
    // One question at a time: a second request while one waits joins it.
    case State::Counting:
    case State::Asking:
      return platform::TerminateReply::Later;
    case State::Idle:
      break;
  }
  // No board was ever started, or no page was ever loaded: nothing to lose. A board that ended took its
  // running work with it (it marks those tasks stopped when it starts again), and its page can count nothing.
  if (shell_.losesNothing()) return platform::TerminateReply::Now;

  state_ = State::Counting;
  std::uint64_t request = ++request_;
  std::weak_ptr<QuitController> weak = weak_from_this();
  // The count comes only from the board's own page while the board runs: another page's server (or one
  // that took the port of a board that stopped) can answer anything, and a 0 from it would end the board's
  // running work without a question.
  if (!shell_.showsBoard()) {
    queue_.post([weak, request] {
      if (auto self = weak.lock()) self->ask(request, std::nullopt);
    });
    return platform::TerminateReply::Later;
  }
  // The page's fetches have no time limit of their own; after this the user is asked without a count.
  countLimit_ = queue_.postAfter(QuitQuestion::countLimitSeconds, [weak, request] {
    if (auto self = weak.lock()) {
      self->countLimit_.reset();
      self->ask(request, std::nullopt);
    }
  });
  shell_.count([weak, request](std::optional<int> count) {
    if (auto self = weak.lock()) self->ask(request, count);
  });
  return platform::TerminateReply::Later;
}

void QuitController::ask(std::uint64_t request, std::optional<int> count) {
  // Only the first of the count and the time limit counts, and only for the request still waiting.
  if (request != request_ || state_ != State::Counting) return;
  if (countLimit_) queue_.cancel(*countLimit_);
  countLimit_.reset();
  if (count && *count == 0) {
    state_ = State::Idle;
    app_.replyToApplicationShouldTerminate(true);
    return;
  }
  state_ = State::Asking;
  platform::AlertOptions question;
  question.message = QuitQuestion::message(count);
  question.informative = QuitQuestion::informative;
  question.buttons = {QuitQuestion::cancelButton, QuitQuestion::quitButton};
  auto answer = app_.runAlert(question);
  // SIGTERM may have settled the quit while the question was up.
  if (request != request_ || state_ != State::Asking) return;
  state_ = State::Idle;
  // Only "Quit" quits; Return (the default, "Cancel"), Escape and closing the question keep the app as it
  // was.
  app_.replyToApplicationShouldTerminate(answer.button == 1);
}

void QuitController::willTerminate() {
  if (state_ == State::Ended) return;
  dropRequest();
  state_ = State::Ended;
  shell_.end();
}

// ---- the delegate's side
// ------------------------------------------------------------------------------------------

QuitController::Shell AppDelegate::quitShell(std::function<void(const std::string&)> log) {
  return QuitController::Shell{
      [this] { return !boardRuns() || !web || web->url().empty() || web->url() == "about:blank"; },
      [this] { return showsBoardPage(); },
      [this](std::function<void(std::optional<int>)> done) { workingCount(std::move(done)); },
      [this] {
        // A restart that waits for its delay never comes; one under way is stopped below like any board.
        session_.quit();
        // The hold on logout, the launcher count and the notification go with the app.
        if (working) working->stop();
        // The board first, then the update: the install helper must not race a running board.
        services_.stopBoard(*session_.board());
        services_.log("update on quit: " + services_.installOnQuit());
      },
      std::move(log)};
}

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
  return quit->shouldTerminate();
}

void AppDelegate::applicationWillTerminate() {
  quit->willTerminate();
}

void AppDelegate::workingCount(std::function<void(std::optional<int>)> done) {
  if (!web) {
    queue_.post([done] { done(std::nullopt); });
    return;
  }
  web->callAsyncJavaScript(QuitQuestion::workingCountScript, [done](const platform::ScriptValue& answer) {
    done(QuitQuestion::countFrom(answer));
  });
}

void AppDelegate::runningWork(std::function<void(std::optional<RunningWork>)> done) {
  if (!web) {
    queue_.post([done] { done(std::nullopt); });
    return;
  }
  web->callAsyncJavaScript(RunningWork::script,
                           [done](const platform::ScriptValue& answer) { done(RunningWork::from(answer)); });
}
