// Quitting: the board page counts its running tasks, the user confirms while any run (or when the page cannot
// tell), then the board stops and the update step runs.

#include "app/app_delegate.h"
#include "app/quit_question.h"
#include "app/working_watch.h"
#include "board/board.h"

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
  if (quitConfirmed) {
    // SIGTERM settles a request that still waits for the page or the user: their answers no longer count.
    ++quitRequest_;
    quitState_ = QuitState::Idle;
    if (quitCountLimit_) queue_.cancel(*quitCountLimit_);
    quitCountLimit_.reset();
    return platform::TerminateReply::Now;
  }
  // One question at a time: a second request while one waits joins it.
  if (quitState_ != QuitState::Idle) return platform::TerminateReply::Later;
  // No board was ever started, or no page was ever loaded: nothing to lose. A board that ended took its
  // running work with it (it marks those tasks stopped when it starts again), and its page can count nothing.
  if (!boardRuns()) return platform::TerminateReply::Now;
  if (!web || web->url().empty() || web->url() == "about:blank") return platform::TerminateReply::Now;

  quitState_ = QuitState::Counting;
  std::uint64_t request = ++quitRequest_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The count comes only from the board's own page while the board runs: another page's server (or one
  // that took the port of a board that stopped) can answer anything, and a 0 from it would end the board's
  // running work without a question.
  if (!showsBoardPage()) {
    queue_.post([weak, request] {
      if (auto self = weak.lock()) self->askToQuit(request, std::nullopt);
    });
    return platform::TerminateReply::Later;
  }
  // The page's fetches have no time limit of their own; after this the user is asked without a count.
  quitCountLimit_ = queue_.postAfter(QuitQuestion::countLimitSeconds, [weak, request] {
    if (auto self = weak.lock()) {
      self->quitCountLimit_.reset();
      self->askToQuit(request, std::nullopt);
    }
  });
  workingCount([weak, request](std::optional<int> count) {
    if (auto self = weak.lock()) self->askToQuit(request, count);
  });
  return platform::TerminateReply::Later;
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

void AppDelegate::askToQuit(std::uint64_t request, std::optional<int> count) {
  // Only the first of the count and the time limit counts, and only for the request still waiting.
  if (request != quitRequest_ || quitState_ != QuitState::Counting) return;
  if (quitCountLimit_) queue_.cancel(*quitCountLimit_);
  quitCountLimit_.reset();
  if (count && *count == 0) {
    quitState_ = QuitState::Idle;
    app_.replyToApplicationShouldTerminate(true);
    return;
  }
  quitState_ = QuitState::Asking;
  platform::AlertOptions question;
  question.message = QuitQuestion::message(count);
  question.informative = QuitQuestion::informative;
  question.buttons = {QuitQuestion::cancelButton, QuitQuestion::quitButton};
  auto answer = app_.runAlert(question);
  // SIGTERM may have settled the quit while the question was up.
  if (request != quitRequest_ || quitState_ != QuitState::Asking) return;
  quitState_ = QuitState::Idle;
  // Only "Quit" quits; Return (the default, "Cancel"), Escape and closing the question keep the app as it
  // was.
  app_.replyToApplicationShouldTerminate(answer.button == 1);
}

void AppDelegate::applicationWillTerminate() {
  if (session_.quitting()) return;
  // A restart that waits for its delay never comes; one under way is stopped below like any board.
  session_.quit();
  // The hold on logout, the launcher count and the notification go with the app.
  if (working) working->stop();
  // The board first, then the update: the install helper must not race a running board.
  services_.stopBoard(*session_.board());
  services_.log("update on quit: " + services_.installOnQuit());
}
