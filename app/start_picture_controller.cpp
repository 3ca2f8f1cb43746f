// The start picture's life (see app/start_picture_controller.h). The page reports its first screen before the
// engine has painted it: dropping the picture at once showed the bare window for a moment.

#include "app/start_picture_controller.h"

#include "app/app_delegate.h"
#include "startpicture/start_picture.h"
#include "ui/js_string.h"

StartPictureController::StartPictureController(platform::Application& app, platform::MainQueue& queue,
                                               platform::Clock& clock, platform::Clock::TimePoint openedAt,
                                               Shell shell)
    : app_(app), queue_(queue), clock_(clock), openedAt_(openedAt), shell_(std::move(shell)) {}

void StartPictureController::cover(std::shared_ptr<platform::WebView> view) {
  view_ = std::move(view);
  state_ = view_ ? State::Covering : State::Gone;
  labelUp_ = view_ != nullptr;
}

void StartPictureController::watch() {
  if (state_ != State::Covering) return;
  state_ = State::Watching;
  pollSince_ = clock_.now();
  std::weak_ptr<StartPictureController> weak = weak_from_this();
  poll_ = queue_.every(StartPicture::pollInterval, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void StartPictureController::poll() {
  if (!view_) return;
  if (pollSince_ && platform::secondsBetween(*pollSince_, clock_.now()) > StartPicture::giveUp) {
    shell_.log("start picture: the board page did not report its first screen in " +
               std::to_string(static_cast<int>(StartPicture::giveUp)) + " s");
    drop(0);
    return;
  }
  auto* board = shell_.board();
  if (!board) return;
  std::weak_ptr<StartPictureController> weak = weak_from_this();
  board->evaluate(
      std::string(StartPicture::probe), [weak, asked = view_](const platform::ScriptValue& value) {
        auto self = weak.lock();
        if (!self || !self->view_ || self->view_ != asked) return;
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return;
        auto answer = StartPicture::readProbeAnswer(*text);
        // Only the board's own page tells how far the board has come: any other page has no boot picture.
        if (!answer || !self->shell_.isBoardPage(answer->at)) return;
        if (!answer->theme.empty()) {
          self->app_.defaults().set(std::string(StartPicture::themeKey), answer->theme);
          self->view_->evaluate("document.documentElement.dataset.theme = " + jsString(answer->theme));
        }
        if (answer->gone) {
          self->dropWhenBoardPainted();
          return;
        }
        if (!answer->cap.empty()) {
          auto literal = jsString(answer->cap);
          // Compared in the page, so that an unchanged caption is not rewritten ten times a second.
          self->view_->evaluate("var c = document.querySelector('.bp-cap'); if (c && c.textContent !== " +
                                literal + ") c.textContent = " + literal + ";");
        }
      });
}

void StartPictureController::dropWhenBoardPainted() {
  if (state_ != State::Covering && state_ != State::Watching) return;
  state_ = State::WaitingForPaint;
  // Nothing more to learn from the page: polling ends here, the picture stays until the drop.
  stopPolling();
  std::weak_ptr<StartPictureController> weak = weak_from_this();
  auto done = [weak, asked = view_] {
    auto self = weak.lock();
    if (!self || self->view_ != asked) return;  // dropped meanwhile (a failure)
    self->drop(StartPicture::remaining(self->openedAt_, self->clock_.now()));
  };
  if (auto* board = shell_.board()) {
    board->whenPainted(done);
  } else {
    done();
  }
}

void StartPictureController::pageLoaded() {
  if (!view_) return;
  shell_.loaded();
  std::weak_ptr<StartPictureController> weak = weak_from_this();
  view_->whenPainted([weak, asked = view_] {
    auto self = weak.lock();
    if (!self || self->view_ != asked) return;
    self->takeDownLabel();
  });
}

void StartPictureController::takeDownLabel() {
  if (!labelUp_) return;
  labelUp_ = false;
  if (auto* label = shell_.label()) label->setHidden(true);
}

void StartPictureController::drop(double after) {
  stopPolling();
  if (!view_) return;
  state_ = State::Dropping;
  shell_.dropping();
  takeDownLabel();
  auto view = std::move(view_);
  view_.reset();
  // Removed on a later turn even with 0; the scheduled work keeps the view until then.
  std::weak_ptr<StartPictureController> weak = weak_from_this();
  queue_.postAfter(after, [weak, view] {
    view->remove();
    if (auto self = weak.lock()) self->state_ = State::Gone;
  });
}

void StartPictureController::dropForFailure() {
  labelUp_ = false;
  drop(0);
}

void StartPictureController::overBoard() {
  if (!view_ || overBoard_) return;
  overBoard_ = true;
  view_->evaluate("document.body.classList.add('over-board')");
}

void StartPictureController::stopPolling() {
  if (!poll_) return;
  queue_.cancel(*poll_);
  poll_.reset();
}

// ---- the delegate's side
// ------------------------------------------------------------------------------------------

StartPictureController::Shell AppDelegate::pictureShell(std::function<void(const std::string&)> log) {
  return StartPictureController::Shell{[this] { return web.get(); },
                                       [this] { return status.get(); },
                                       [this](const std::string& at) { return session_.isBoardPage(at); },
                                       [this] {
                                         // The page came up with its own caption.
                                         if (session_.state() == BoardSession::State::Restarting)
                                           showRestarting();
                                       },
                                       [this] {
                                         if (pluginWaitsForPicture_) activatePluginOnce();
                                       },
                                       std::move(log)};
}
