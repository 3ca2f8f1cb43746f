#pragma once
// What the application delegate needs from the rest of the app at launch and quit, gathered so that a test
// can put its own in: the board process calls, the update, shim and plugin steps, the app log and the way
// background jobs are started. `AppServices::standard` gives the real ones.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_queue.h"

class Board;
class BoardLaunch;

struct AppServices {
  std::function<std::shared_ptr<Board>()> makeBoard;
  // Board::loginPath: the PATH for the board, delivered later on the main loop.
  std::function<void(std::function<void(std::string)> done)> loginPath;
  // Board::start with that PATH; throws std::system_error when the board cannot be started.
  std::function<void(Board&, const std::string& path)> startBoard;
  std::function<void(Board&, double timeout, std::function<void(bool)> done)> waitReady;
  std::function<void(Board&)> stopBoard;
  // Why the board's data folder cannot be written, in the user's words (Board::storageProblem); none means
  // nothing is known. Asked only when the board has failed.
  std::function<std::optional<std::string>()> storageProblem;

  std::function<void()> reportStarted;
  std::function<std::string()> installOnQuit;
  // Writes the terminal command (~/.local/bin/brell-osk) for the running app; returns the result word.
  std::function<std::string()> installCommand;
  // Runs the plugin activation; its sentence comes later, on the main loop.
  std::function<void(std::function<void(std::string)> done)> activatePlugin;
  // Writes the launcher entry and icon for the running app; returns the result word.
  std::function<std::string()> installDesktopEntry;

  std::function<void(const std::string&)> log;
  // Runs `job` off the main thread (GLib's thread pool); the job must touch no delegate state.
  std::function<void(std::function<void()> job)> runInBackground;

  platform::MainQueue* queue = nullptr;
  platform::Clock* clock = nullptr;

  // The real ones. The login shell's PATH and the board server come from the launch that the entry point
  // began
  // (`early`, never null): a board started there is taken over, or its launch error thrown; a restart, or a
  // start that found no early board, starts one here. The plugin's CLI run starts on the launch thread.
  static AppServices standard(std::shared_ptr<BoardLaunch> early);
};
