#include "app/command_mode.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "board/bundle.h"
#include "shim/command_shim.h"
#include "shim/desktop_entry.h"
#include "shim/own_file.h"

std::optional<CommandModeOutcome> runCommandMode(const std::vector<std::string>& arguments) {
  auto flag = std::find(arguments.begin(), arguments.end(), "--write-command");
  if (flag == arguments.end() || std::next(flag) == arguments.end()) {
    if (std::find(arguments.begin(), arguments.end(), "--write-desktop-entry") == arguments.end()) {
      return std::nullopt;
    }
    std::string result = DesktopEntry::install();
    // File managers offer the app for folders once the applications folder's MIME cache knows the entry.
    if (OwnFile::inPlace(result))
      DesktopEntry::refreshMimeCache(DesktopEntry::identifierOr(Bundle_::identifier()),
                                     result == OwnFile::written);
    return CommandModeOutcome{result + "\n", OwnFile::inPlace(result) ? 0 : 1};
  }

  // A relative path counts from the current folder; no tilde expansion.
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(*std::next(flag), ec);
  if (ec) at = *std::next(flag);

  std::string result = CommandShim::install(at, Bundle_::bundlePath().string());
  return CommandModeOutcome{result + "\n", OwnFile::inPlace(result) ? 0 : 1};
}
