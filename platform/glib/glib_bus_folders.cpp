/*
 * Cuts a D-Bus address into entries at ";" and keys at ",", keeps the folder of each unix socket
 * path, and reports the first that is not there. Escapes stay as written.
 */
#include <system_error>

#include "platform/glib/bus_folders.h"

namespace platform::gtk {

std::vector<std::filesystem::path> sandboxBusFolders(const std::string& address) {
  std::vector<std::filesystem::path> folders;
  size_t start = 0;
  // With `<=`, an empty address or a trailing ";" gives one more empty entry, which the prefix
  // test skips.
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string entry = address.substr(start, end - start);
    start = end + 1;
    if (entry.rfind("unix:", 0) != 0) continue;
    // Keys are separated by ",": "unix:path=/run/user/1000/bus,guid=…".
    std::string keys = entry.substr(5);
    size_t at = 0;
    while (at < keys.size()) {
      size_t comma = keys.find(',', at);
      if (comma == std::string::npos) comma = keys.size();
      std::string key = keys.substr(at, comma - at);
      at = comma + 1;
      if (key.rfind("path=", 0) != 0) continue;
      std::filesystem::path socket = key.substr(5);
      // "/run/user/1000/bus" gives "/run/user/1000"; a bare "bus" gives an empty folder, which
      // counts as missing below.
      if (!socket.empty()) folders.push_back(socket.parent_path());
    }
  }
  return folders;
}

std::optional<std::filesystem::path> missingSandboxBusFolder(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    for (const auto& folder : sandboxBusFolders(address)) {
      std::error_code ec;
      // With `ec`, a folder that cannot be examined counts as missing instead of throwing.
      if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return folder;
    }
  }
  return std::nullopt;
}

}  // namespace platform::gtk
