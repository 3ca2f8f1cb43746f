#pragma once
// AppDelegate: the one application delegate and the holder of the shell's run-time state — the board's life
// (BoardSession, which it asks), the window and its views; the start picture is its StartPictureController's
// and the quit its QuitController's. It receives the application's launch and quit callbacks, the board
// view's events and the menu actions.
//
// Threads: every method runs on the main thread; only the two launch jobs run elsewhere, and they touch no
// field. Ownership: always held by a shared_ptr (`create`); the entry point keeps it for the life of the
// process. Closures that outlive a call (timers, script completions, the board's exit and readiness reports)
// hold it weakly and do nothing when it is gone; the quit controller, which it owns, calls it back only from
// within the delegate's own calls, and the start picture's controller, which it owns too, only while it
// lives.
//
// The definitions live in app/, one file per role: app_delegate.cpp (launch, restart, failure),
// delegate_window.cpp, delegate_menu.cpp (menu and navigation), delegate_web_view.cpp (the board view's
// events, page dialogs, title), delegate_open_project.cpp, and start_picture_controller.cpp
// and quit_controller.cpp (the picture's and the quit's side of the delegate, beside their controllers).
// The pure rules they apply sit in ui/ and startpicture/, which include nothing from app/.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "app/board_session.h"
#include "app/quit_controller.h"
#include "app/running_work.h"
#include "app/start_picture_controller.h"
#include "platform/application.h"
#include "platform/main_queue.h"
#include "platform/ui.h"

class WorkingWatch;

class AppDelegate final : public platform::ApplicationDelegate,
                          public platform::WebViewDelegate,
                          public std::enable_shared_from_this<AppDelegate> {
 public:
  // Creating the delegate creates its board session and sets the fields to their initial values; it starts
  // nothing.
  static std::shared_ptr<AppDelegate> create(platform::Application& app, AppServices services);

  // The board's life: its state, the board, the failure texts.
  const BoardSession& session() const { return session_; }

  // ---- fields (main thread only) ----
  std::unique_ptr<platform::Window> window;
  std::shared_ptr<platform::WebView> web;
  std::shared_ptr<platform::Label> status;
  const platform::Clock::TimePoint openedAt;
  // The start picture over the board view, its timing and the label that stands in for it; its view is made
  // with the window.
  const std::shared_ptr<StartPictureController> picture;
  // The running agents' count while the app runs, and what the desktop shows of it; made at launch.
  std::shared_ptr<WorkingWatch> working;
  // The quit, from the request to the end, SIGTERM included; `quit->ended()` once the app has quit.
  const std::shared_ptr<QuitController> quit;

  // ---- application callbacks ----
  void applicationDidFinishLaunching() override;
  platform::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
  void applicationLog(const std::string& line) override { services_.log(line); }
  void applicationOpenFolders(const std::vector<std::filesystem::path>& folders) override;
  void applicationDidBecomeActive() override;
  void applicationRecentFoldersChanged() override { syncRecentProjects(); }
  // Folders deleted since the list was made leave it before the user sees it.
  void applicationMenuWillOpen() override { syncRecentProjects(); }
  void applicationDesktopAppearanceChanged(bool dark) override;

  // ---- quit ----
  // Runs the working-count script in the board page; `done` gets the number of running tasks, or nothing when
  // the page gave no whole number. Called once, on the main thread.
  void workingCount(std::function<void(std::optional<int>)> done);
  // Asks the board page for its running work (`RunningWork::script`); `done` gets the summary, or nothing.
  // Called once, on the main thread.
  void runningWork(std::function<void(std::optional<RunningWork>)> done);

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

  // ---- launch, restart and failure ----
  // Starts the board with the login shell's PATH and waits for it to answer. A restart comes through here
  // too, with the PATH of the first start.
  void startBoard(const std::string& path);
  // The plugin activation job, once per run.
  void activatePluginOnce();
  // The board has answered or failed: the plugin activation starts now, or when the start picture goes.
  void activatePluginAfterStart();
  // The board ended without being asked to: it is started again after a short delay (BoardRestarts), or,
  // past the limit, the window says that it stopped.
  void boardDied(std::int32_t code);
  // Shows `message` and the board log's place in the window's label; the start picture goes.
  void fail(const std::string& message);

  // ---- window and menu ----
  void buildWindow();
  platform::MenuBar buildMenu();
  void go(const std::string& route);

  // Menu actions: the menu's rows in app/menu_commands.cpp name them. The navigation commands have no
  // method: their rows give `go` a route.
  void reloadBoard();
  void openLogs();
  void openHelp();
  void findInPage();
  void showAbout();
  void openProject();
  // Where a project folder comes from: the folder chooser, outside the app (its command line, a file
  // manager, a second start) or the recent projects.
  enum class FolderFrom { Chooser, Outside, Recent };
  // Opens `folder` as a project, as the folder chooser does. A folder from outside that comes before the
  // board answers waits for it; the chooser's choice is dropped then. A folder from outside or from the
  // recent list that is no folder (any more) is logged and not opened.
  void openProjectFolder(const std::filesystem::path& folder, FolderFrom from);
  // The folders of the app itself (logs, settings, the board's data, the bundle), which are never a project.
  static std::vector<std::filesystem::path> ownFolders();
  // The File menu's "Recent Projects": the last ten project folders that still exist, then "Clear Menu".
  void syncRecentProjects();
  void clearRecentProjects();
  // Of the folders that the store recorded (most recent first), those that the menu lists.
  static std::vector<std::filesystem::path> recentProjects(
      const std::vector<std::filesystem::path>& recorded);
  std::vector<platform::MenuItem> recentProjectItems(const std::vector<std::filesystem::path>& folders);
  static constexpr const char* recentProjectsMenu = "recentProjects";
  static constexpr const char* clearRecentTitle = "Clear Menu";
  static constexpr size_t recentProjectsLimit = 10;

  // Texts that users see.
  static constexpr const char* startingText = "Starting the board…";
  static constexpr const char* restartingText = "Restarting the board…";
  // "\nLog: " and the board log's place, as `fail` appends it ("~/.local/state/Brell_osk/board.log", or
  // where the board's log went when the log folder could not be written).
  std::string logLine() const;
  // Show Board Log when no file manager takes the folder; the folder's place follows.
  static constexpr const char* noFileManagerText =
      "No file manager is set up to show folders, so Brell_osk cannot show its logs. They are in this "
      "folder:";

  AppDelegate(platform::Application& app, AppServices services);

 private:
  platform::Application& app_;
  AppServices services_;
  platform::MainQueue& queue_;
  platform::Clock& clock_;

  // The board's life. While a restart is under way the board view is hidden (or the start picture stays)
  // and the label says so; the page the view showed comes back at the same address on the new port.
  BoardSession session_;
  void boardAnswered(bool ready);
  void showRestarting();
  void showBoardAgain();
  // The session's stop in the window: its failure text, the board view hidden when `hideBoard`.
  void showStop(bool hideBoard);

  // What the quit controller asks of the board and the page, and what stops at the end.
  QuitController::Shell quitShell(std::function<void(const std::string&)> log);
  // What the start picture asks of the window and the board, and what waits for the picture to go.
  StartPictureController::Shell pictureShell(std::function<void(const std::string&)> log);

  // Opening a project before the board page was shown: the register script waits for the board page to
  // finish loading (or is dropped after a while).
  std::optional<std::string> pendingProjectScript_;
  std::optional<platform::TimerId> pendingProjectLimit_;
  void waitForBoardPage(std::string script);
  // The register script for `folder`, which goes into the recent projects; nothing when it is no folder.
  std::optional<std::string> projectScript(const std::filesystem::path& folder, FolderFrom from);
  // A folder from outside that came before the board ran; opened once the board answers.
  std::optional<std::filesystem::path> folderForBoard_;
  // What the "Recent Projects" submenu shows now.
  std::optional<std::vector<std::filesystem::path>> recentShown_;
  // Whether the board view shows the running board's own page.
  bool showsBoardPage() const;
  // A board runs and is not away (starting for the first time or answered): its pages may be trusted.
  bool boardRuns() const;
  // The board view's web process ended and the page was reloaded; cleared when a load finishes again.
  bool boardPageReloaded_ = false;
  bool pluginActivationStarted_ = false;
  // The latest request for the window title's project name.
  std::uint64_t titleRequest_ = 0;
  // The plugin activation waits for the start picture to go: the board page loads meanwhile.
  bool pluginWaitsForPicture_ = false;
};
