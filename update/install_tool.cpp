// The install tool: the few steps of an install that the stock shell tools cannot do soundly, run by the
// install helper from a private copy of the installed app's own tool.

#include "update/install_tool.h"

#include "board/bundle.h"
#include "platform/files.h"

namespace Updater {

InstallToolOutcome runInstallTool(const std::vector<std::string>& arguments) {
  const std::string usage = "usage: brell-osk-install-tool exchange PATH PATH | info-string INFO_PLIST KEY\n";
  if (arguments.size() != 4) return {usage, 2};
  const std::string& command = arguments[1];
  if (command == "exchange") {
    std::string reason;
    switch (platform::exchangeEntries(arguments[2], arguments[3], &reason)) {
      case platform::Exchange::done:
        return {"", 0};
      case platform::Exchange::unsupported:
        return {reason + "\n", 3};
      case platform::Exchange::failed:
        return {reason + "\n", 1};
    }
  }
  if (command == "info-string") {
    auto value = Bundle_::infoString(arguments[2], arguments[3]);
    if (!value) return {"", 1};
    return {*value, 0};
  }
  return {usage, 2};
}

}  // namespace Updater
