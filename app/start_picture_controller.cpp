// The start picture's life in the delegate.
//
// Covering → Watching (the poll timer runs) → WaitingForPaint (the page reported its first screen; no timer)
// → Dropping (`start` cleared, the view still shown until the delayed removal) → Gone. A failure drops the
// picture from any state before Dropping. `start` is cleared synchronously in dropStartPicture, so every
// answer still in flight finds it changed and does nothing. The page reports its first screen before the
// engine has painted it: dropping the picture at once showed the bare window for a moment.

#include "app/app_delegate.h"
#include "startpicture/start_picture.h"
#include "ui/js_string.h"

void AppDelegate::watchBoardPicture() {
  if (startState != StartState::Covering) return;
  startState = StartState::Watching;
  startPollSince = clock_.now();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  startPoll = queue_.every(StartPicture::pollInterval, [weak] {
    if (auto self = weak.lock()) self->pollBoardPicture();
  });
}

void AppDelegate::pollBoardPicture() {
  if (!start) return;
  if (startPollSince && platform::secondsBetween(*startPollSince, clock_.now()) > StartPicture::giveUp) {
    services_.log("start picture: the board page did not report its first screen in " +
                  std::to_string(static_cast<int>(StartPicture::giveUp)) + " s");
    dropStartPicture(0);
    return;
  }
  if (!web) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  web->evaluate(std::string(StartPicture::probe), [weak, asked = start](const platform::ScriptValue& value) {
    auto self = weak.lock();
    if (!self || !self->start || self->start != asked) return;
    const auto* text = std::get_if<std::string>(&value);
    if (!text) return;
    auto answer = StartPicture::readProbeAnswer(*text);
    // Only the board's own page tells how far the board has come: any other page has no boot picture.
    if (!answer || !self->session_.isBoardPage(answer->at)) return;
    if (!answer->theme.empty()) {
      self->app_.defaults().set(std::string(StartPicture::themeKey), answer->theme);
      self->start->evaluate("document.documentElement.dataset.theme = " + jsString(answer->theme));
    }
    if (answer->gone) {
      self->dropStartPictureWhenBoardPainted();
      return;
    }
    if (!answer->cap.empty()) {
      auto literal = jsString(answer->cap);
      // Compared in the page, so that an unchanged caption is not rewritten ten times a second.
      self->start->evaluate("var c = document.querySelector('.bp-cap'); if (c && c.textContent !== " +
                            literal + ") c.textContent = " + literal + ";");
    }
  });
}

void AppDelegate::dropStartPictureWhenBoardPainted() {
  if (startState != StartState::Covering && startState != StartState::Watching) return;
  startState = StartState::WaitingForPaint;
  // Nothing more to learn from the page: polling ends here, the picture stays until the drop.
  if (startPoll) {
    queue_.cancel(*startPoll);
    startPoll.reset();
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto done = [weak, asked = start] {
    auto self = weak.lock();
    if (!self || self->start != asked) return;  // dropped meanwhile (a failure)
    self->dropStartPicture(StartPicture::remaining(self->openedAt, self->clock_.now()));
  };
  if (web) {
    web->whenPainted(done);
  } else {
    done();
  }
}

void AppDelegate::startPictureLoaded() {
  if (!start) return;
  // The page came up with its own caption.
  if (session_.state() == BoardSession::State::Restarting) showRestarting();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  start->whenPainted([weak, asked = start] {
    auto self = weak.lock();
    if (!self || self->start != asked) return;
    self->takeDownStartLabel();
  });
}

void AppDelegate::takeDownStartLabel() {
  if (!startLabelUp) return;
  startLabelUp = false;
  if (status) status->setHidden(true);
}

void AppDelegate::dropStartPicture(double after) {
  if (startPoll) {
    queue_.cancel(*startPoll);
    startPoll.reset();
  }
  if (!start) return;
  startState = StartState::Dropping;
  if (pluginWaitsForPicture_) activatePluginOnce();
  takeDownStartLabel();
  auto view = std::move(start);
  start.reset();
  // Removed on a later turn even with 0; the scheduled work keeps the view until then.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  queue_.postAfter(after, [weak, view] {
    view->remove();
    if (auto self = weak.lock()) self->startState = StartState::Gone;
  });
}

void AppDelegate::startPictureOverBoard() {
  if (!start || startOverBoard) return;
  startOverBoard = true;
  start->evaluate("document.body.classList.add('over-board')");
}
