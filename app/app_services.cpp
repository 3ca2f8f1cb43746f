#include "app/app_services.h"

#include <thread>

#include "board/app_log.h"
#include "board/board.h"
#include "board/bundle.h"
#include "board/home.h"
#include "plugin/plugin_activation.h"
#include "shim/command_shim.h"
#include "shim/desktop_entry.h"
#include "update/updater.h"

AppServices AppServices::standard() {
  AppServices services;
  services.makeBoard = [] { return Board::create(platform::mainQueue()); };
  services.startBoard = [](Board& board) { board.start(); };
  services.waitReady = [](Board& board, double timeout, std::function<void(bool)> done) {
    board.waitReady(timeout, std::move(done));
  };
  services.stopBoard = [](Board& board) { board.stop(); };
  services.reportStarted = [] { Updater::reportStarted(); };
  services.installOnQuit = [] { return Updater::installOnQuit(); };
  services.installCommand = [] {
    return CommandShim::install(Home::url() / ".local/bin/brell-osk", Bundle_::bundlePath().string());
  };
  services.activatePlugin = [] { return PluginActivation::run(); };
  services.installDesktopEntry = [] { return DesktopEntry::install(); };
  services.log = [](const std::string& line) { appLog(line); };
  // Detached: neither job is waited for, not even at quit (plugin activation may take up to two minutes).
  services.runInBackground = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  services.queue = &platform::mainQueue();
  services.clock = &platform::systemClock();
  return services;
}
