#pragma once
// AppDelegate: the one application delegate and the holder of all of the shell's run-time state — the board
// process owner, the window and its views, the start picture's timing and the quit flags. It receives the
// application's launch and quit callbacks, the board view's events and the menu actions.
//
// Threads: every method runs on the main thread; only the two launch jobs run elsewhere, and they touch no
// field. Ownership: always held by a shared_ptr (`create`); the entry point keeps it for the life of the
// process. Closures that outlive a call (timers, script completions, the signal handler, the board's exit and
// readiness reports) hold it weakly and do nothing when it is gone.
//
// The definitions are spread over the folders of the subsystems: app/ (launch, failure, quit), ui/ (window,
// menu, web view policy, page dialogs, title, open project), startpicture/ (the start picture).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_services.h"
#include "platform/application.h"
#include "platform/main_queue.h"
#include "platform/ui.h"

class Board;

class AppDelegate final : public platform::ApplicationDelegate,
                          public platform::WebViewDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // Creating the delegate creates its Board and sets the fields to their initial values; it starts nothing.
  static std::shared_ptr<AppDelegate> create(platform::Application& app,
                                             AppServices services = AppServices::standard());

  // ---- fields (main thread only) ----
  const std::shared_ptr<Board> board;
  std::unique_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> web;
  std::shared_ptr<platform::Label> status;
  std::shared_ptr<platform::WebView> start;
  const platform::Clock::TimePoint openedAt;
  std::optional<platform::TimerId> startPoll;
  std::optional<platform::Clock::TimePoint> startPollSince;
  bool startOverBoard = false;
  // The board page reported its first screen; the start picture goes once the board view has painted it.
  bool startWaitsForPaint = false;
  // The window's label says "Starting the board…" in place of the start picture until the picture has
  // painted.
  bool startLabelUp = false;
  bool quitConfirmed = false;
  std::unique_ptr<platform::SignalSource> sigterm;

  // ---- application callbacks ----
  void applicationDidFinishLaunching() override;
  platform::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
  void applicationLog(const std::string& line) override { services_.log(line); }

  // ---- quit ----
  // Runs the working-count script in the board page; `done` gets the number of running tasks, or nothing when
  // the page gave no whole number. Called once, on the main thread.
  void workingCount(std::function<void(std::optional<int>)> done);

  // ---- board view callbacks ----
  void webViewDidFinishNavigation(platform::WebView& view) override;
  void webViewDidReceiveScriptMessage(platform::WebView& view,
                                      const platform::ScriptMessage& message) override;
  bool webViewShouldNavigate(platform::WebView& view, const std::string& url) override;
  void webViewRequestsNewWindow(platform::WebView& view, const std::string& url) override;
  void webViewScriptRequestsNewWindow(platform::WebView& view, const std::string& url,
                                      const std::string& origin) override;
  void webViewRunAlert(platform::WebView& view, const std::string& message) override;
  bool webViewRunConfirm(platform::WebView& view, const std::string& message) override;
  std::optional<std::string> webViewRunPrompt(platform::WebView& view, const std::string& message,
                                              const std::string& defaultText) override;
  // Sets the window title from the project that the board page shows.
  void syncTitle();
  void webViewWebContentProcessDidTerminate(platform::WebView& view) override;
  bool webViewShouldDownload(platform::WebView& view, const std::string& url) override;

  // ---- launch and failure ----
  // Starts the board with the login shell's PATH and waits for it to answer.
  void startBoard(const std::string& path);
  void boardDied(std::int32_t code);
  void fail(const std::string& message);

  // ---- window and menu ----
  void buildWindow();
  platform::MenuBar buildMenu();
  void go(const std::string& route);

  // Menu actions.
  void showHome();
  void showWork();
  void newTask();
  void showCost();
  void showKnowledge();
  void showSettings();
  void checkForUpdates();
  void reloadBoard();
  void openLogs();
  void openHelp();
  void findInPage();
  void showAbout();
  void openProject();

  // ---- start picture ----
  void watchBoardPicture();
  void pollBoardPicture();
  void dropStartPicture(double after);
  void dropStartPictureWhenBoardPainted();
  // The start page has loaded: once it has painted, the window's own "Starting the board…" label goes.
  void startPictureLoaded();
  void takeDownStartLabel();
  void startPictureOverBoard();

  // Texts that users see.
  static constexpr const char* startingText = "Starting the board…";
  // "\nLog: " and the board log's place, as `fail` appends it ("~/.local/state/Brell_osk/board.log").
  static std::string logLine();
  static constexpr const char* sigtermLine = "SIGTERM: quitting and stopping the board";
  static constexpr const char* portTakenText =
      "Another program answered on the board's port, so Brell_osk does not show it. Quit and open Brell_osk "
      "again.";
  static constexpr const char* pageCrashedText =
      "The board page stopped working and did not come back. Quit and open Brell_osk again.";

  AppDelegate(platform::Application& app, AppServices services);

 private:
  platform::Application& app_;
  AppServices services_;
  platform::MainQueue& queue_;
  platform::Clock& clock_;
  bool terminated_ = false;

  // A quit request that waits for the page's count (Counting) or for the user (Asking). Each request has its
  // number, so an answer that arrives after the request was settled finds it changed and does nothing.
  enum class QuitState { Idle, Counting, Asking };
  QuitState quitState_ = QuitState::Idle;
  std::uint64_t quitRequest_ = 0;
  std::optional<platform::TimerId> quitCountLimit_;
  void askToQuit(std::uint64_t request, std::optional<int> count);

  // Opening a project before the board page was shown: the register script waits for the board page to
  // finish loading (or is dropped after a while).
  std::optional<std::string> pendingProjectScript_;
  std::optional<platform::TimerId> pendingProjectLimit_;
  bool showsBoardPage() const;
  // The board process ended by itself: the board view stays hidden and the failure text stays up.
  bool boardStopped_ = false;
  // The board view's web process ended and the page was reloaded; cleared when a load finishes again.
  bool boardPageReloaded_ = false;
};
