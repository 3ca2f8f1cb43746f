// The process entry point: command mode ("--write-command PATH") or the desktop application.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/command_mode.h"
#include "board/app_log.h"
#include "board/bundle.h"
#include "platform/application.h"
#include "platform/background.h"

namespace {

// The one delegate, alive for the whole life of the process: the application holds it only weakly.
std::shared_ptr<AppDelegate> delegate;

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

  platform::Application& app = platform::sharedApplication();
  app.setApplicationId(Bundle_::identifier().value_or(""));
  // One app, and so one board, per user: also without a session bus.
  app.setInstanceLock(Bundle_::logDir() / "app.lock");
  delegate = AppDelegate::create(app);
  app.setDelegate(delegate);
  int status = app.run(argc, argv);
  // The terminal command job is file work of a few milliseconds; it must not run while static objects are
  // destroyed. A job stuck on a hung home folder is not waited for longer than this.
  platform::waitForBackgroundJobs(2.0);
  delegate.reset();  // its window and views go while the toolkit is still there
  return status;
}
