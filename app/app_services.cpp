#include "app/app_services.h"

#include "app/board_launch.h"
#include "board/app_log.h"
#include "board/board.h"
#include "board/bundle.h"
#include "board/home.h"
#include "platform/background.h"
#include "plugin/plugin_activation.h"
#include "shim/command_shim.h"
#include "shim/desktop_entry.h"
#include "shim/own_file.h"
#include "update/updater.h"

AppServices AppServices::standard(std::shared_ptr<BoardLaunch> early) {
  AppServices services;
  services.makeBoard = [] { return Board::create(platform::mainQueue()); };
  services.loginPath = [early](std::function<void(std::string)> done) { early->whenPath(std::move(done)); };
  services.startBoard = [early](Board& board, const std::string& path) {
    if (auto launched = early->take()) return board.adopt(std::move(*launched));
    board.start(path);
  };
  services.waitReady = [](Board& board, double timeout, std::function<void(bool)> done) {
    board.waitReady(timeout, std::move(done));
  };
  services.stopBoard = [](Board& board) { board.stop(); };
  services.storageProblem = [] { return Board::storageProblem(); };
  services.reportStarted = [] {
    // File work with a flush to disk: off the main thread, which is about to show the board. This version
    // has proved itself: what an interrupted install left beside it can go after the record.
    platform::runInBackground([] {
      Updater::reportStarted();
      std::string said = Updater::removeInstallLeftovers();
      if (!said.empty()) appLog("update on quit: " + said);
    });
  };
  services.installOnQuit = [] { return Updater::installOnQuit(); };
  services.installCommand = [] {
    return CommandShim::install(Home::url() / ".local/bin/brell-osk", Bundle_::bundlePath().string());
  };
  services.activatePlugin = [early](std::function<void(std::string)> done) {
    // Started on the launch thread: forking the whole app and waiting for the child's exec would hold the
    // main loop while the board page loads.
    early->runOnLaunchThread([done = std::move(done)]() mutable {
      PluginActivation::run([done = std::move(done)](std::string sentence) mutable {
        platform::mainQueue().post(
            [done = std::move(done), sentence = std::move(sentence)] { done(sentence); });
      });
    });
  };
  services.installDesktopEntry = [] {
    auto result = DesktopEntry::install();
    if (OwnFile::inPlace(result)) {
      result += "; " + DesktopEntry::refreshMimeCache(DesktopEntry::identifierOr(Bundle_::identifier()),
                                                      result == OwnFile::written);
    }
    return result;
  };
  services.log = [](const std::string& line) { appLog(line); };
  // Not waited for at quit: a pool thread still writing the command when the app ends is ended with it.
  services.runInBackground = [](std::function<void()> job) { platform::runInBackground(std::move(job)); };
  services.queue = &platform::mainQueue();
  services.clock = &platform::systemClock();
  return services;
}
