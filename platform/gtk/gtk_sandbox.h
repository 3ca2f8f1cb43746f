#pragma once
// The sandbox of the web processes: turned on at start-up, before any web view exists, where it can run, and
// the folders that web content may read. Main thread; private to platform/gtk.

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::gtk {

// Removes the launcher folders of the app's ended runs, then turns the sandbox on where it can run. Where it
// cannot (a bus folder that the sandbox would bind is missing, or bwrap cannot set up a sandbox here), WebKit
// would abort the app: the sandbox stays off and the app-log line that says why is returned.
std::optional<std::string> enableWebSandbox(GApplication* application);

// Lets web content read `folder`. Sandboxed web processes see only the paths granted before the first of them
// starts: later calls do nothing.
void allowWebContentToRead(const std::filesystem::path& folder);

// Called before the first web view is made.
void willCreateWebView();

}  // namespace platform::gtk
