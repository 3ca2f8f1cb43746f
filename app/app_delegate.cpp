#include "app/app_delegate.h"

#include <csignal>
#include <exception>
#include <optional>

#include "board/board.h"
#include "ui/url.h"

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

  // The board first: its server starts while the menu, the window and its web processes are made. Its
  // readiness and exit reports come through the main queue, so they find the window built; a failure to start
  // is shown once the window is there.
  // Set before the start, so that an immediate death is reported too.
  board->onExit = [weak](std::int32_t code) {
    if (auto self = weak.lock()) self->boardDied(code);
  };
  std::optional<std::string> startFailure;
  try {
    services_.startBoard(*board);
  } catch (const std::exception& error) {
    startFailure = std::string("The board could not start: ") + error.what();
  }
  if (!startFailure) {
    services_.waitReady(*board, 30.0, [weak](bool ready) {
      auto self = weak.lock();
      if (!self) return;
      if (ready) {
        self->services_.reportStarted();
        self->go("#/cockpit");
      } else {
        self->fail("The board did not answer in 30 seconds.");
      }
    });
  }

  app_.setMainMenu(buildMenu());
  buildWindow();
  // The board view's web process starts now, alongside the board server, instead of once the board answers:
  // a sandboxed web process takes a good part of a second to start. The board's address later loads into it.
  if (web && !startFailure) web->load("about:blank", 60.0);

  // Two jobs off the main thread; their results go only to the app log.
  services_.runInBackground(
      [install = services_.installCommand, log] { log("brell-osk command: " + install()); });
  services_.runInBackground([activate = services_.activatePlugin, log] { log("plugin: " + activate()); });

  if (startFailure) fail(*startFailure);
}

void AppDelegate::boardDied(std::int32_t code) {
  boardStopped_ = true;
  if (web) web->setHidden(true);
  fail("The board stopped (exit " + std::to_string(code) + "). Quit and open Brell_osk again.");
}

void AppDelegate::fail(const std::string& message) {
  startLabelUp = false;  // the label tells the failure now
  dropStartPicture(0);
  if (!status) return;
  status->setHidden(false);
  status->setText(message + logLine);
}

// ---- quit
// -----------------------------------------------------------------------------------------------------

platform::TerminateReply AppDelegate::applicationShouldTerminate() {
  // Asking the board page for running work (and the user) before quitting is not part of this build yet:
  // every quit goes ahead.
  return platform::TerminateReply::Now;
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  // The board first, then the update: the install helper must not race a running board.
  services_.stopBoard(*board);
  services_.log("update on quit: " + services_.installOnQuit());
}

// ---- board view
// -----------------------------------------------------------------------------------------------

void AppDelegate::webViewDidFinishNavigation(platform::WebView& view) {
  if (start && &view == start.get()) {
    startPictureLoaded();
    return;
  }
  if (!web || &view != web.get()) return;
  if (urlHost(web->url()) == "127.0.0.1") startPictureOverBoard();
}

void AppDelegate::webViewDidReceiveScriptMessage(platform::WebView&, const std::string&,
                                                 const platform::ScriptValue&) {
  // The page's request for the folder chooser is answered once opening projects from the page is built.
}
