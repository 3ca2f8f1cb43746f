#pragma once
// WorkingWatch: keeps the number of running agents while the app runs, and tells the desktop about it. It
// counts in the board's own page only, with one small request for the board's running work
// (`RunningWork`): once when that page has loaded, at once when the page says that its running work changed
// (`runningChanged`), and otherwise every `pollSeconds` while the page stays shown. It stops counting when
// the view shows another page (or none) and starts again at the board page's next load, so an app without a
// board page does nothing at all.
//
// From the count it keeps: a hold on logout and suspend with the question's words as the reason ("2 agents
// are working"), lifted at 0; the count on the launcher icon, hidden at 0; and, while no window of the app
// has focus, one notification for the tasks that finished since the last count, even one that started and
// finished in between ("Fix login finished · alpha", "3 agents finished", "All agents finished" naming the
// last), unless the setting `notificationsKey` is "off". A count that the page could not give changes
// nothing.
//
// Threads: main thread only. Owned by the delegate; its timer and count answers hold it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/running_work.h"
#include "platform/application.h"
#include "platform/main_queue.h"

class WorkingWatch final : public std::enable_shared_from_this<WorkingWatch> {
 public:
  struct Page {
    // Whether the board view shows the board's own page (its origin, port included).
    std::function<bool()> showsBoard;
    // Asks that page for its running work (`RunningWork::script`); the summary, or nothing.
    std::function<void(std::function<void(std::optional<RunningWork>)>)> count;
  };

  WorkingWatch(platform::Application& app, platform::MainQueue& queue, Page page);

  // The board page finished loading: counts now (unless a count is under way) and keeps counting.
  void boardPageShown();
  // The board page says that its running work changed: counts now, or right after the count under way.
  void runningChanged();
  // The board stopped: nothing runs any more. The hold and the launcher count go without a notification.
  void boardGone();
  // A window of the app got focus: the notification it was meant to find is no longer needed.
  void windowBecameActive();
  // The app quits: counting stops, the hold and the launcher count go, and so does the notification.
  void stop();

  // The last count that the page gave, or nothing before the first.
  std::optional<int> count() const { return count_; }
  // Whether a count is waiting for its next turn.
  bool polling() const { return timer_.has_value(); }

  static constexpr double pollSeconds = 5.0;
  static constexpr const char* notificationId = "agents-finished";
  static constexpr const char* allFinished = "All agents finished";
  // What the board page posts to the app's message handler when its running work changes.
  static constexpr const char* runningChangedMessage = "running-changed";

  struct Notice {
    std::string title;
    std::string body;
  };
  // The notification for `finished` (oldest first) with `count` still running. Without their names (a board
  // that gives only the number), `fell` says how many there were.
  static Notice finishedNotice(const std::vector<RunningWork::Task>& finished, int fell, int count);
  // In the settings (defaults.ini, group "Defaults"): "off" turns the notifications off.
  static constexpr const char* notificationsKey = "Notifications";

 private:
  void tick();
  void counted(std::optional<RunningWork> work);
  void show(int count);
  bool notificationsOn();

  platform::Application& app_;
  platform::MainQueue& queue_;
  Page page_;
  std::optional<int> count_;
  // What the last summary said: the running tasks and the number of finishes.
  std::vector<RunningWork::Task> running_;
  std::optional<std::uint64_t> finished_;
  // The page said that its running work changed while a count was under way.
  bool again_ = false;
  std::optional<platform::TimerId> timer_;
  bool counting_ = false;
  // Each start of counting has its number, so an answer that comes after a stop does nothing.
  std::uint64_t run_ = 0;
  bool stopped_ = false;
  bool holding_ = false;
  bool badge_ = false;
  bool notified_ = false;
};
