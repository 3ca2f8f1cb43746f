/*
 * Decides whether and when the server is started again after it ends. `boardEnded` records each
 * restart it grants and arms the timer; when that fires, `startAgain` runs, and `boardReady`
 * closes the cycle. Each step checks `state_`, so a call that no longer fits changes nothing.
 */
#include "board/board_restarts.h"

BoardRestarts::BoardRestarts(platform::MainQueue& queue, platform::Clock& clock)
    : queue_(queue), clock_(clock) {}

BoardRestarts::~BoardRestarts() {
  cancelTimer();
}

BoardRestarts::Decision BoardRestarts::boardEnded(std::function<void()> startAgain) {
  if (state_ != State::Running && state_ != State::Starting) return {};
  auto now = clock_.now();
  // Times are appended in order, so the oldest sits in front; one exactly 300 s old no longer
  // counts.
  while (!restarts_.empty() && platform::secondsBetween(restarts_.front(), now) >= windowSeconds) {
    restarts_.pop_front();
  }
  if (restarts_.size() >= static_cast<std::size_t>(limit)) {
    state_ = State::GaveUp;
    return {Decision::Kind::LimitReached, static_cast<int>(restarts_.size()), 0};
  }
  // The limit check above keeps this index at 0, 1 or 2.
  double delay = delays[restarts_.size()];
  restarts_.push_back(now);
  state_ = State::Waiting;
  // The timer belongs to this object, which cancels it before it goes: `this` outlives every firing.
  timer_ = queue_.postAfter(delay, [this, startAgain = std::move(startAgain)] {
    timer_.reset();
    if (state_ != State::Waiting) return;
    // Set before the call, so that a `giveUp` from inside `startAgain` is not overwritten.
    state_ = State::Starting;
    startAgain();
  });
  return {Decision::Kind::Restart, static_cast<int>(restarts_.size()), delay};
}

void BoardRestarts::boardReady() {
  if (state_ == State::Starting) state_ = State::Running;
}

void BoardRestarts::giveUp() {
  if (state_ == State::Stopped) return;
  cancelTimer();
  state_ = State::GaveUp;
}

void BoardRestarts::stop() {
  cancelTimer();
  state_ = State::Stopped;
}

void BoardRestarts::cancelTimer() {
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
}
