// The process entry point: command mode ("--write-command PATH") or the desktop application, which opens the
// folders named on its command line as projects ("Brell_osk ~/src/app"), or has the running app open them.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_delegate.h"
#include "app/board_launch.h"
#include "app/command_mode.h"
#include "board/app_log.h"
#include "board/bundle.h"
#include "platform/application.h"
#include "platform/background.h"

namespace {

// The one delegate, alive for the whole life of the process: the application holds it only weakly.
std::shared_ptr<AppDelegate> delegate;

// The folders among the arguments: every argument that is not an option ("-..."), and everything after "--".
// A relative path counts from the current folder. What is not a folder is reported and left out.
std::vector<std::filesystem::path> foldersToOpen(const std::vector<std::string>& arguments) {
  std::vector<std::filesystem::path> folders;
  bool options = true;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options && argument == "--") {
      options = false;
      continue;
    }
    if (argument.empty() || (options && argument[0] == '-')) continue;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(argument, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
      std::fprintf(stderr, "Brell_osk: %s is not a folder; not opened\n", argument.c_str());
      continue;
    }
    folder = folder.lexically_normal();
    // "/src/app/" names the folder "/src/app".
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
    folders.push_back(folder);
  }
  return folders;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto outcome = runCommandMode(arguments)) {
    std::fwrite(outcome->output.data(), 1, outcome->output.size(), stdout);
    std::fflush(stdout);
    return outcome->status;
  }

  // Without its bundle the app has no board to run: it says so and goes no further.
  if (auto missing = Bundle_::missing()) {
    appLog(*missing);
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }

  // The board first: the login shell starts now, and the board server as soon as its PATH is known and this
  // start is known to be the app's one instance, while the toolkit, the web engine and the window load.
  // The application object is made first (nothing of the toolkit loads yet): it keeps whether this start is
  // the one instance, which the launch thread asks.
  platform::Application& app = platform::sharedApplication();
  auto launch = BoardLaunch::begin([&app] { return app.primaryInstance(); });
  app.setApplicationId(Bundle_::identifier().value_or(""));
  app.setFoldersToOpen(foldersToOpen(arguments));
  // One app, and so one board, per data folder: also without a session bus.
  app.setInstanceLock(Bundle_::instanceLock());
  app.whenRegistered([launch] { launch->instanceKnown(); });
  delegate = AppDelegate::create(app, AppServices::standard(launch));
  app.setDelegate(delegate);
  int status = app.run(argc, argv);
  // The terminal command job is file work of a few milliseconds; it must not run while static objects are
  // destroyed. A job stuck on a hung home folder is not waited for longer than this.
  platform::waitForBackgroundJobs(2.0);
  delegate.reset();  // its window and views go while the toolkit is still there
  // Last: the board server was started on the launch thread, which must outlive it (the server was stopped
  // at quit; one that was never taken over is stopped here).
  app.whenRegistered(nullptr);
  launch.reset();
  return status;
}
