/*
 * Runs a loop of counts and turns the difference between two summaries into desktop state. A tick
 * asks the page, the answer goes through counted, and only then is the next tick scheduled, so
 * counts do not overlap. The previous summary is kept as the baseline for finding finished tasks.
 * A run number ties each answer to the board it was asked of.
 */
#include "app/working_watch.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "app/quit_question.h"

namespace {

// "Fix login · alpha"; a task without a title is named by its project alone.
std::string taskName(const RunningWork::Task& task) {
  if (task.title.empty()) return task.projectName;
  if (task.projectName.empty()) return task.title;
  return task.title + " · " + task.projectName;
}

bool holds(const std::vector<RunningWork::Task>& tasks, const std::string& id) {
  return std::any_of(tasks.begin(), tasks.end(), [&](const auto& task) { return task.id == id; });
}

}  // namespace

WorkingWatch::WorkingWatch(platform::Application& app, platform::MainQueue& queue, Page page)
    : app_(app), queue_(queue), page_(std::move(page)) {}

void WorkingWatch::boardPageShown() {
  if (stopped_ || counting_) return;
  // The pending tick is cancelled first, or two timer chains would run side by side.
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
  tick();
}

void WorkingWatch::runningChanged() {
  if (stopped_) return;
  if (counting_) {
    // Several changes during one count lead to a single recount.
    again_ = true;
    return;
  }
  boardPageShown();
}

void WorkingWatch::tick() {
  timer_.reset();
  if (stopped_ || counting_) return;
  // No board page, no counting, until the board page loads again.
  if (!page_.showsBoard()) return;
  counting_ = true;
  // Captured so that an answer arriving after boardGone, which raises run_, is dropped.
  std::uint64_t run = run_;
  std::weak_ptr<WorkingWatch> weak = weak_from_this();
  page_.count([weak, run](std::optional<RunningWork> work) {
    auto self = weak.lock();
    if (!self || run != self->run_) return;
    self->counting_ = false;
    self->counted(std::move(work));
    if (self->stopped_ || self->timer_) return;
    // Recounts at once instead of waiting; the timer is then set by that count's own answer.
    if (std::exchange(self->again_, false)) return self->tick();
    self->timer_ = self->queue_.postAfter(pollSeconds, [weak] {
      if (auto again = weak.lock()) again->tick();
    });
  });
}

void WorkingWatch::counted(std::optional<RunningWork> work) {
  // The page could not tell: what was known stays.
  if (!work) return;
  // Empty on the first count, which therefore only sets the baseline and announces nothing.
  std::optional<int> before = count_;
  // What finished since the last summary: the tasks that ran then and run no more, and those the board names
  // among its latest finishes beyond the number it gave then (a task that started and finished in between).
  std::vector<RunningWork::Task> finished;
  if (before) {
    std::vector<RunningWork::Task> named;
    if (finished_ && work->finished && *work->finished > *finished_) {
      // If the total went from 5 to 7, the last two entries are taken; the minimum covers a list
      // shorter than the rise.
      auto more = std::min<std::uint64_t>(*work->finished - *finished_, work->lastFinished.size());
      named.assign(work->lastFinished.end() - static_cast<std::ptrdiff_t>(more), work->lastFinished.end());
    }
    for (const auto& task : running_) {
      // A task without an id cannot be matched, so it is left out. Tasks in named are skipped here
      // because they are appended below, which also keeps the newest finish last.
      if (!task.id.empty() && !holds(work->running, task.id) && !holds(named, task.id))
        finished.push_back(task);
    }
    finished.insert(finished.end(), named.begin(), named.end());
  }
  running_ = std::move(work->running);
  finished_ = work->finished;
  count_ = work->count;
  // An empty optional differs from every number, so the first count is shown even when it is 0.
  if (work->count != before) show(work->count);
  // From 5 to 3 gives 2; a rise gives 0. It matters when the board names no tasks.
  int fell = before && work->count < *before ? *before - work->count : 0;
  // The baseline has already moved on, so finishes passed over here are not announced later.
  if (!before || (finished.empty() && fell == 0) || app_.isActive() || !notificationsOn()) return;
  // One notification per change, under one id: a later one replaces the earlier.
  auto notice = finishedNotice(finished, fell, work->count);
  app_.desktopSession().sendNotification(notificationId, notice.title, notice.body);
  notified_ = true;
}

WorkingWatch::Notice WorkingWatch::finishedNotice(const std::vector<RunningWork::Task>& finished, int fell,
                                                  int count) {
  if (count == 0) {
    if (finished.empty()) return {allFinished, ""};
    return {allFinished, "The last was " + taskName(finished.back()) + "."};
  }
  std::string still = QuitQuestion::working(count) + ".";
  if (finished.size() == 1) {
    const auto& task = finished.front();
    std::string project = task.projectName.empty() ? "" : " · " + task.projectName;
    return {(task.title.empty() ? std::string("An agent") : task.title) + " finished" + project, still};
  }
  // Names take precedence over the drop: three named finishes with two still running give "3
  // agents finished" and "2 agents are working."
  auto n = finished.empty() ? fell : static_cast<int>(finished.size());
  return {n == 1 ? std::string("An agent finished") : std::to_string(n) + " agents finished", still};
}

void WorkingWatch::show(int count) {
  if (count > 0) {
    app_.desktopSession().inhibitLogout(QuitQuestion::working(count));
    app_.desktopSession().setLauncherCount(count);
  } else {
    // An empty reason lifts the hold; it is sent only when a hold was set.
    if (holding_) app_.desktopSession().inhibitLogout("");
    if (badge_) app_.desktopSession().setLauncherCount(std::nullopt);
  }
  holding_ = badge_ = count > 0;
}

bool WorkingWatch::notificationsOn() {
  auto value = app_.defaults().string(notificationsKey);
  // On by default: a missing setting or any value other than these exact three keeps notifications
  // on.
  return !value || (*value != "off" && *value != "false" && *value != "0");
}

void WorkingWatch::windowBecameActive() {
  if (!notified_) return;
  notified_ = false;
  app_.desktopSession().withdrawNotification(notificationId);
}

void WorkingWatch::boardGone() {
  ++run_;
  // Cleared by hand, because the outdated answer returns before it would do so, and the next board
  // page could not start a count.
  counting_ = false;
  if (timer_) queue_.cancel(*timer_);
  timer_.reset();
  // Calls show directly rather than counted, so a stopped board is not announced as finished work.
  if (count_ && *count_ > 0) show(0);
  count_.reset();
  running_.clear();
  finished_.reset();
  again_ = false;
}

void WorkingWatch::stop() {
  if (stopped_) return;
  boardGone();
  // Nothing sets this back, so later page events and ticks do nothing.
  stopped_ = true;
  if (notified_) app_.desktopSession().withdrawNotification(notificationId);
  notified_ = false;
}
