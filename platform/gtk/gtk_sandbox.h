#pragma once
// The sandbox of the web processes: turned on at start-up, before any web view exists, where it can run, and
// the folders that web content may read. Main thread; private to platform/gtk.

#include <gio/gio.h>

#include <filesystem>
#include <optional>

namespace platform::gtk {

// Turns the sandbox on, unless a bus folder that the sandbox would bind is missing, which makes WebKit abort
// the app: then the sandbox stays off and that folder is returned.
std::optional<std::filesystem::path> enableWebSandbox(GApplication* application);

// Lets web content read `folder`. Sandboxed web processes see only the paths granted before the first of them
// starts: later calls do nothing.
void allowWebContentToRead(const std::filesystem::path& folder);

// Called before the first web view is made.
void willCreateWebView();

}  // namespace platform::gtk
