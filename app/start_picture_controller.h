#pragma once
// StartPictureController: the start picture's life, from the window's first frame until the board page has
// painted its own first screen. The picture (the bundle's "start.html" in a second web view over the board
// view) covers the window from the start; while the board page loads under it the page is asked ten times a
// second (`StartPicture::probe`) how far it has come, and its caption and theme go to the picture. Once the
// board's own page reports its first screen the polling ends and the picture goes when the board view has
// painted that screen, no sooner than `StartPicture::remaining` after `openedAt`. A page that says nothing
// for `StartPicture::giveUp` seconds, a failure or the picture's own web process ending take it away at once.
//
//   Covering → Watching (poll timer) → WaitingForPaint (no timer) → Dropping → Gone
//
// A failure drops the picture from any state before Dropping. The view is cleared at the drop, so every
// answer still in flight finds it changed and does nothing; the view itself is removed on a later turn of the
// loop, then the state is Gone. Until the picture's page has painted, the window's label says "Starting the
// board…" in its place (`labelUp`); it is hidden then, or when the picture goes, unless a failure took it
// over (`dropForFailure`).
//
// Threads: main thread only. Owned by the delegate. Its timer, script answers, paint waits and the delayed
// removal hold it weakly, and it calls the `Shell` only while it lives, so the Shell may hold the delegate by
// a plain pointer.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/application.h"
#include "platform/main_queue.h"
#include "platform/ui.h"

class StartPictureController final : public std::enable_shared_from_this<StartPictureController> {
 public:
  // What the controller asks of the rest of the app.
  struct Shell {
    // The board view, or null before the window is built.
    std::function<platform::WebView*()> board;
    // The window's label, or null before the window is built.
    std::function<platform::Label*()> label;
    // Whether a page address is the running board's own page: only that page tells how far the board has
    // come.
    std::function<bool(const std::string&)> isBoardPage;
    // The picture's page has loaded (it came up with its own caption; a restart under way says so now).
    std::function<void()> loaded;
    // The picture is being taken away: what waited for it (the plugin activation) may start.
    std::function<void()> dropping;
    std::function<void(const std::string&)> log;
  };

  StartPictureController(platform::Application& app, platform::MainQueue& queue, platform::Clock& clock,
                         platform::Clock::TimePoint openedAt, Shell shell);

  enum class State {
    Covering,         // shown over the board view; the board page is not asked yet
    Watching,         // the board page is asked ten times a second how far it has come
    WaitingForPaint,  // the page reported its first screen; the picture goes once the board view painted it
    Dropping,         // taken away; the view is removed on a later turn of the loop
    Gone,             // removed, or there was no start page
  };

  // The window was built: `view` shows the picture (Covering, and the label stands in for it until it has
  // painted), or there is no start page (null: Gone).
  void cover(std::shared_ptr<platform::WebView> view);
  // The board page is loading: polling starts, once, from Covering only.
  void watch();
  // One probe of the board page; the picture goes past `StartPicture::giveUp` seconds of polling.
  void poll();
  // The board page reported its first screen: polling ends; the picture goes once the board view has painted
  // it and the minimum hold is over.
  void dropWhenBoardPainted();
  // Takes the picture away; the view is removed `after` seconds later (a later turn even with 0).
  void drop(double after);
  // A failure: the label tells it now instead of standing in for the picture, which goes at once.
  void dropForFailure();
  // The picture's page has loaded: once it has painted, the label goes.
  void pageLoaded();
  void takeDownLabel();
  // The board page has loaded under the picture, which then shows its over-the-board look (once).
  void overBoard();

  State state() const { return state_; }
  // The picture's view while Covering, Watching or WaitingForPaint; null from the drop on.
  const std::shared_ptr<platform::WebView>& view() const { return view_; }
  bool isPicture(const platform::WebView& view) const { return view_ && &view == view_.get(); }
  bool polling() const { return poll_.has_value(); }
  // When polling started.
  std::optional<platform::Clock::TimePoint> pollSince() const { return pollSince_; }
  bool isOverBoard() const { return overBoard_; }
  // The window's label says "Starting the board…" in place of the picture until the picture has painted.
  bool labelUp() const { return labelUp_; }

 private:
  void stopPolling();

  platform::Application& app_;
  platform::MainQueue& queue_;
  platform::Clock& clock_;
  const platform::Clock::TimePoint openedAt_;
  Shell shell_;
  State state_ = State::Gone;
  std::shared_ptr<platform::WebView> view_;
  std::optional<platform::TimerId> poll_;
  std::optional<platform::Clock::TimePoint> pollSince_;
  bool overBoard_ = false;
  bool labelUp_ = false;
};
