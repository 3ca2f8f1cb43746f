#include "app/command_mode.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "board/bundle.h"
#include "shim/command_shim.h"

std::optional<CommandModeOutcome> runCommandMode(const std::vector<std::string>& arguments) {
  auto flag = std::find(arguments.begin(), arguments.end(), "--write-command");
  if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;

  // A relative path counts from the current folder; no tilde expansion.
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(*std::next(flag), ec);
  if (ec) at = *std::next(flag);

  std::string result = CommandShim::install(at, Bundle_::bundlePath().string());
  int status = (result == "written" || result == "unchanged") ? 0 : 1;
  return CommandModeOutcome{result + "\n", status};
}
