// Entry point of the install tool (update/install_tool.h).

#include <cstdio>
#include <string>
#include <vector>

#include "update/install_tool.h"

int main(int argc, char** argv) {
  auto outcome = Updater::runInstallTool(std::vector<std::string>(argv, argv + argc));
  std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
  // Buffered output may fail only when flushed; status 1 then replaces the tool's own, even a 0.
  return std::fflush(stdout) == 0 ? outcome.status : 1;
}
