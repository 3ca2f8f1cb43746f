#include "app/app_delegate.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "app/menu_commands.h"
#include "app/working_watch.h"
#include "board/board.h"
#include "board/bundle.h"
#include "ui/download_policy.h"
#include "ui/js_string.h"
#include "ui/url.h"

std::shared_ptr<AppDelegate> AppDelegate::create(platform::Application& app, AppServices services) {
  return std::make_shared<AppDelegate>(app, std::move(services));
}

AppDelegate::AppDelegate(platform::Application& app, AppServices services)
    : openedAt(services.clock->now()),
      picture(std::make_shared<StartPictureController>(app, *services.queue, *services.clock, openedAt,
                                                       pictureShell(services.log))),
      quit(std::make_shared<QuitController>(app, *services.queue, quitShell(services.log))),
      app_(app),
      services_(std::move(services)),
      queue_(*services_.queue),
      clock_(*services_.clock),
      session_(services_) {}

// ---- launch
// ---------------------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();

  // SIGTERM becomes an orderly quit without the question.
  quit->watchSigterm();
  auto log = services_.log;

  working = std::make_shared<WorkingWatch>(
      app_, queue_,
      WorkingWatch::Page{[weak] {
                           auto self = weak.lock();
                           return self && self->showsBoardPage();
                         },
                         [weak](std::function<void(std::optional<RunningWork>)> done) {
                           if (auto self = weak.lock()) {
                             self->runningWork(std::move(done));
                           } else {
                             done(std::nullopt);
                           }
                         }});

  app_.setMainMenu(buildMenu());
  buildWindow();

  // Launch jobs; their results go only to the app log. The terminal command and the launcher entry are file
  // work on pool threads (the entry is written at every launch, so that it follows the bundle when it moves).
  // The plugin activation, a CLI run on the bundled Node.js, waits until the board has answered or failed and
  // the start picture has gone (`activatePluginAfterStart`): it would take the CPU from the board's own start
  // and from the board page's first screen.
  services_.runInBackground(
      [install = services_.installCommand, log] { log("brell-osk command: " + install()); });
  services_.runInBackground(
      [install = services_.installDesktopEntry, log] { log("desktop entry: " + install()); });

  // Set before the start, so that an immediate death is reported too.
  session_.board()->onExit = [weak](std::int32_t code) {
    if (auto self = weak.lock()) self->boardDied(code);
  };
  // The board starts once the login shell has told its PATH; the main loop runs meanwhile.
  services_.loginPath([weak](std::string path) {
    auto self = weak.lock();
    if (!self || self->session_.quitting()) return;
    self->startBoard(path);
  });
}

void AppDelegate::startBoard(const std::string& path) {
  bool restart = session_.state() == BoardSession::State::Restarting;
  if (!session_.start(path)) {
    showStop(restart);
    activatePluginOnce();
    return;
  }
  // The board answers only requests with its key: the board view's go to its origin with it, before any
  // load of that origin is asked.
  const auto& board = *session_.board();
  app_.setRequestHeaderForOrigin(board.baseURL(), Board::keyHeader, board.key());
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  session_.waitReady([weak, launch = session_.launch()](bool ready) {
    auto self = weak.lock();
    // An answer about a board that has since ended and been started again counts for nothing.
    if (!self || launch != self->session_.launch()) return;
    self->activatePluginAfterStart();
    self->boardAnswered(ready);
  });
}

void AppDelegate::boardAnswered(bool ready) {
  switch (session_.answered(ready)) {
    case BoardSession::Answer::Ignored:
    case BoardSession::Answer::Exited:  // its exit report is on its way and decides
      return;
    case BoardSession::Answer::Again:
      showBoardAgain();
      return;
    case BoardSession::Answer::First:
      break;
    case BoardSession::Answer::PortTaken:
      // Its page is never shown: it would get the board's origin, and with it the folder chooser.
      services_.log("board: another program answered on port " + std::to_string(session_.board()->port) +
                    "; its page is not shown");
      showStop(true);
      return;
    case BoardSession::Answer::NoAnswer:
      showStop(false);
      return;
  }
  services_.reportStarted();
  if (web) web->setHidden(false);  // hidden by a restart before the first answer
  go(session_.takeRoute(homeRoute));
  // A folder from outside that came before the board: opened in the board page that this load brings.
  if (auto folder = std::move(folderForBoard_)) {
    folderForBoard_.reset();
    if (auto script = projectScript(*folder, FolderFrom::Outside)) waitForBoardPage(std::move(*script));
  }
}

void AppDelegate::applicationDidBecomeActive() {
  if (working) working->windowBecameActive();
  // A project folder deleted meanwhile leaves the recent list.
  syncRecentProjects();
}

void AppDelegate::activatePluginOnce() {
  if (pluginActivationStarted_ || session_.quitting()) return;
  pluginActivationStarted_ = true;
  auto log = services_.log;
  services_.activatePlugin([log](std::string sentence) { log("plugin: " + sentence); });
}

void AppDelegate::activatePluginAfterStart() {
  // Under the start picture the board page is loading, and it needs the CPU for its first screen.
  if (picture->view()) {
    pluginWaitsForPicture_ = true;
    return;
  }
  activatePluginOnce();
}

void AppDelegate::boardDied(std::int32_t code) {
  if (session_.quitting()) return;
  // Its port is free now, and whoever takes it next must not get the key.
  app_.setRequestHeaderForOrigin("", Board::keyHeader, "");
  // The ended board's work is stopped: no hold, no count, until a board page is shown again.
  if (working) working->boardGone();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto decision = session_.ended(code, web ? std::optional(web->url()) : std::nullopt, [weak] {
    auto self = weak.lock();
    if (!self || self->session_.quitting()) return;
    // The process that ended has been reaped before its end was reported: the new one is the only one.
    self->startBoard(self->session_.path());
  });
  std::string ended = "board: ended by itself (exit " + std::to_string(code) + ")";
  auto reason = session_.stopReason();
  if (session_.state() == BoardSession::State::Restarting) {
    char delay[16];
    std::snprintf(delay, sizeof delay, "%g", decision.delay);
    services_.log(ended + "; restart " + std::to_string(decision.count) + " of " +
                  std::to_string(BoardRestarts::limit) + " in " + delay + " s");
    showRestarting();
    return;
  }
  if (reason == BoardSession::Reason::FolderInUse || reason == BoardSession::Reason::LockPlanted) {
    services_.log(ended + "; not restarted: the data folder is not free for it");
  } else if (decision.kind == BoardRestarts::Decision::Kind::LimitReached) {
    services_.log(ended + "; not restarted: " + std::to_string(decision.count) + " restarts within " +
                  std::to_string(static_cast<int>(BoardRestarts::windowSeconds / 60)) + " minutes");
  } else {
    services_.log(ended);
  }
  showStop(true);
}

void AppDelegate::showRestarting() {
  if (const auto& start = picture->view()) {
    // The start picture is still up: its caption tells, and the label while it stands in for the picture.
    start->evaluate("var c = document.querySelector('.bp-cap'); if (c) c.textContent = " +
                    jsString(restartingText) + ";");
    if (status && picture->labelUp()) status->setText(restartingText);
    return;
  }
  // The page of the ended board can do nothing: the window shows the label instead.
  if (web) web->setHidden(true);
  if (status) {
    status->setText(restartingText);
    status->setHidden(false);
  }
}

void AppDelegate::showBoardAgain() {
  std::string address = session_.takeAddressAgain();
  if (!web) return;
  if (status && !picture->labelUp()) status->setHidden(true);
  web->setHidden(false);
  web->load(address, 60.0);
  // A start picture that is still up stays until the page's first screen.
  picture->watch();
}

std::string AppDelegate::logLine() const {
  const auto& board = session_.board();
  if (board && !board->logText().empty()) return "\nLog: " + board->logText();
  return "\nLog: " + Bundle_::logDirText() + "/board.log";
}

void AppDelegate::showStop(bool hideBoard) {
  if (hideBoard && web) web->setHidden(true);
  fail(session_.failureText());
}

void AppDelegate::fail(const std::string& message) {
  picture->dropForFailure();  // the label tells the failure now
  if (!status) return;
  status->setHidden(false);
  status->setText(message + logLine());
}

// A web process that ends never leaves a blank window: the board page is loaded again once; if its process
// ends again before that load finished, the window says so. A crash after a finished reload gets a reload of
// its own.
void AppDelegate::webViewWebContentProcessDidTerminate(platform::WebView& view) {
  if (picture->isPicture(view)) {
    services_.log("start picture: its web process ended");
    picture->drop(0);
    return;
  }
  // With the board away the page is loaded again once it is back.
  using State = BoardSession::State;
  if (!web || &view != web.get()) return;
  if (session_.state() == State::Stopped || session_.state() == State::Restarting) return;
  if (!boardPageReloaded_) {
    boardPageReloaded_ = true;
    services_.log("board view: its web process ended; reloading the board");
    if (!web->url().empty()) web->reload();
    return;
  }
  services_.log("board view: its web process ended again");
  web->setHidden(true);
  fail(BoardSession::failureText(BoardSession::Reason::PageCrashed));
}

// Only the board view downloads, and only what comes from the board's own origin: a page from elsewhere that
// reached the view cannot drop files on the user.
bool AppDelegate::webViewShouldDownload(platform::WebView& view, const std::string& url) {
  auto origin = session_.origin();
  bool allowed = web && &view == web.get() && !origin.empty() && boardOffersDownload(url, origin);
  if (!allowed) services_.log("download refused: " + url);
  return allowed;
}
