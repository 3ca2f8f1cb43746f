#include "app/working_watch.h"

#include "app/quit_question.h"

WorkingWatch::WorkingWatch(platform::Application& app, platform::MainQueue& queue, Page page)
    : app_(app), queue_(queue), page_(std::move(page)) {}

void WorkingWatch::boardPageShown() {
  if (stopped_ || counting_) return;
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
  tick();
}

void WorkingWatch::tick() {
  timer_.reset();
  if (stopped_ || counting_) return;
  // No board page, no counting, until the board page loads again.
  if (!page_.showsBoard()) return;
  counting_ = true;
  std::uint64_t run = run_;
  std::weak_ptr<WorkingWatch> weak = weak_from_this();
  page_.count([weak, run](std::optional<int> count) {
    auto self = weak.lock();
    if (!self || run != self->run_) return;
    self->counting_ = false;
    self->counted(count);
    if (self->stopped_ || self->timer_) return;
    self->timer_ = self->queue_.postAfter(pollSeconds, [weak] {
      if (auto again = weak.lock()) again->tick();
    });
  });
}

void WorkingWatch::counted(std::optional<int> count) {
  // The page could not tell: what was known stays.
  if (!count || count == count_) return;
  std::optional<int> before = count_;
  count_ = count;
  show(*count);
  if (!before || *count >= *before || app_.isActive() || !notificationsOn()) return;
  // One notification per fall, under one id: a later one replaces the earlier.
  app_.sendNotification(notificationId, *count == 0 ? allFinished : oneFinished,
                        *count == 0 ? std::string() : QuitQuestion::working(*count) + ".");
  notified_ = true;
}

void WorkingWatch::show(int count) {
  if (count > 0) {
    app_.inhibitLogout(QuitQuestion::working(count));
    app_.setLauncherCount(count);
  } else {
    if (holding_) app_.inhibitLogout("");
    if (badge_) app_.setLauncherCount(std::nullopt);
  }
  holding_ = badge_ = count > 0;
}

bool WorkingWatch::notificationsOn() {
  auto value = app_.defaults().string(notificationsKey);
  return !value || (*value != "off" && *value != "false" && *value != "0");
}

void WorkingWatch::windowBecameActive() {
  if (!notified_) return;
  notified_ = false;
  app_.withdrawNotification(notificationId);
}

void WorkingWatch::boardGone() {
  ++run_;
  counting_ = false;
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
  if (count_ && *count_ > 0) show(0);
  count_.reset();
}

void WorkingWatch::stop() {
  if (stopped_) return;
  boardGone();
  stopped_ = true;
  if (notified_) app_.withdrawNotification(notificationId);
  notified_ = false;
}
