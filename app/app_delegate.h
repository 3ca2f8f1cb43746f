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
// The definitions are spread over the folders of the subsystems: app/ (launch, failure, quit), ui/ (window
// and menu), startpicture/ (the start picture).

#include <cstdint>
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

  // ---- board view callbacks ----
  void webViewDidFinishNavigation(platform::WebView& view) override;
  void webViewDidReceiveScriptMessage(platform::WebView& view, const std::string& handler,
                                      const platform::ScriptValue& body) override;

  // ---- launch and failure ----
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
  static constexpr const char* logLine = "\nLog: ~/Library/Logs/Brell_osk/board.log";
  static constexpr const char* sigtermLine = "SIGTERM: quitting and stopping the board";

  AppDelegate(platform::Application& app, AppServices services);

 private:
  platform::Application& app_;
  AppServices services_;
  platform::MainQueue& queue_;
  platform::Clock& clock_;
  bool terminated_ = false;
  // The board process ended by itself: the board view stays hidden and the failure text stays up.
  bool boardStopped_ = false;
};
