// The process entry point: command mode ("--write-command PATH") or the desktop application.

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_mode.h"
#include "platform/application.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto outcome = runCommandMode(arguments)) {
    std::fwrite(outcome->output.data(), 1, outcome->output.size(), stdout);
    std::fflush(stdout);
    return outcome->status;
  }
  return platform::runApplication(argc, argv);
}
