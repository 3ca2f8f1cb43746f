#include "app/app_delegate.h"

#include <csignal>
#include <exception>
#include <optional>

#include "board/board.h"
#include "board/bundle.h"
#include "ui/download_policy.h"

std::shared_ptr<AppDelegate> AppDelegate::create(platform::Application& app, AppServices services) {
  return std::make_shared<AppDelegate>(app, std::move(services));
}

AppDelegate::AppDelegate(platform::Application& app, AppServices services)
    : board(services.makeBoard()),
      openedAt(services.clock->now()),
      app_(app),
      services_(std::move(services)),
      queue_(*services_.queue),
      clock_(*services_.clock) {}

// ---- launch
// ---------------------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();

  // SIGTERM becomes an orderly quit without the question: ignored by default from here on, and handed to the
  // main loop by the watcher.
  std::signal(SIGTERM, SIG_IGN);
  auto log = services_.log;
  sigterm = app_.watchSignal(SIGTERM, [weak, log, &app = app_] {
    log(sigtermLine);
    if (auto self = weak.lock()) self->quitConfirmed = true;
    app.terminate();
  });

  app_.setMainMenu(buildMenu());
  buildWindow();
  // The board view's web process starts now, alongside the login shell and the board server, instead of once
  // the board answers: a sandboxed web process takes a good part of a second to start. The board's address
  // later loads into it.
  if (web) web->load("about:blank", 60.0);

  // Launch jobs; their results go only to the app log. The terminal command and the launcher entry are file
  // work on pool threads (the entry is written at every launch, so that it follows the bundle when it moves);
  // the plugin activation is a CLI run whose answer comes back on the main loop.
  services_.runInBackground(
      [install = services_.installCommand, log] { log("brell-osk command: " + install()); });
  services_.activatePlugin([log](std::string sentence) { log("plugin: " + sentence); });
  services_.runInBackground(
      [install = services_.installDesktopEntry, log] { log("desktop entry: " + install()); });

  // Set before the start, so that an immediate death is reported too.
  board->onExit = [weak](std::int32_t code) {
    if (auto self = weak.lock()) self->boardDied(code);
  };
  // The board starts once the login shell has told its PATH; the main loop runs meanwhile.
  services_.loginPath([weak](std::string path) {
    auto self = weak.lock();
    if (!self || self->terminated_) return;
    self->startBoard(path);
  });
}

void AppDelegate::startBoard(const std::string& path) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  try {
    services_.startBoard(*board, path);
  } catch (const std::exception& error) {
    fail(std::string("The board could not start: ") + error.what());
    return;
  }
  services_.waitReady(*board, 30.0, [weak](bool ready) {
    auto self = weak.lock();
    if (!self) return;
    if (ready) {
      self->services_.reportStarted();
      self->go("#/cockpit");
    } else if (self->board->answeredByAnother()) {
      // Its page is never shown: it would get the board's origin, and with it the folder chooser.
      self->services_.log("board: another program answered on port " + std::to_string(self->board->port) +
                          "; its page is not shown");
      if (self->web) self->web->setHidden(true);
      self->fail(portTakenText);
    } else if (!self->boardStopped_) {
      // A board that has already stopped keeps its own, true failure text.
      self->fail("The board did not answer in 30 seconds.");
    }
  });
}

void AppDelegate::boardDied(std::int32_t code) {
  boardStopped_ = true;
  if (web) web->setHidden(true);
  // The board could not listen because another program holds its port: that is the cause worth telling.
  if (board->answeredByAnother()) return fail(portTakenText);
  fail("The board stopped (exit " + std::to_string(code) + "). Quit and open Brell_osk again.");
}

std::string AppDelegate::logLine() {
  return "\nLog: " + Bundle_::logDirText() + "/board.log";
}

void AppDelegate::fail(const std::string& message) {
  startLabelUp = false;  // the label tells the failure now
  dropStartPicture(0);
  if (!status) return;
  status->setHidden(false);
  status->setText(message + logLine());
}

// A web process that ends never leaves a blank window: the board page is loaded again once; if its process
// ends again before that load finished, the window says so. A crash after a finished reload gets a reload of
// its own.
void AppDelegate::webViewWebContentProcessDidTerminate(platform::WebView& view) {
  if (start && &view == start.get()) {
    services_.log("start picture: its web process ended");
    dropStartPicture(0);
    return;
  }
  if (!web || &view != web.get() || boardStopped_) return;
  if (!boardPageReloaded_) {
    boardPageReloaded_ = true;
    services_.log("board view: its web process ended; reloading the board");
    if (!web->url().empty()) web->reload();
    return;
  }
  services_.log("board view: its web process ended again");
  web->setHidden(true);
  fail(pageCrashedText);
}

// Only the board view downloads, and only what comes from the board's own origin: a page from elsewhere that
// reached the view cannot drop files on the user.
bool AppDelegate::webViewShouldDownload(platform::WebView& view, const std::string& url) {
  bool allowed = web && &view == web.get() && board->port != 0 && boardOffersDownload(url, board->baseURL());
  if (!allowed) services_.log("download refused: " + url);
  return allowed;
}
