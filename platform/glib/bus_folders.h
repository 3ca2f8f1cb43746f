#pragma once
// What the web-process sandbox of WebKitGTK needs of the D-Bus addresses it proxies.
//
// Its bubblewrap launcher takes the folder of each bus socket from the address as written, without undoing
// the address's %-escapes, and binds that folder. When the folder does not exist, bwrap fails and WebKit
// aborts the whole process, with no signal first (seen with WebKitGTK 2.50). That happens when the home's
// path holds a space, a quote or a "$" and the accessibility bus lives under ~/.cache (no XDG_RUNTIME_DIR),
// or when the runtime folder was deleted. The application checks these folders before it turns the sandbox
// on; this check can go once WebKitGTK unescapes the address.
//
// Pure functions of their arguments and the file system; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

// For each "unix:" entry of `address` that has a "path=" key: the folder of that path, exactly as written.
std::vector<std::filesystem::path> sandboxBusFolders(const std::string& address);

// The first of the folders above, over all `addresses`, that is not an existing folder.
std::optional<std::filesystem::path> missingSandboxBusFolder(const std::vector<std::string>& addresses);

}  // namespace platform::gtk
