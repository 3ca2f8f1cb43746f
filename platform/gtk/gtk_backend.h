#pragma once
// Shared pieces of the GTK backend (private to platform/gtk).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/key_file_defaults.h"
#include "platform/gtk/trace.h"
#include "platform/ui.h"

namespace platform::gtk {

// `closeRequested` runs when the user closes the window; the window stays until the application decides.
std::unique_ptr<Window> makeWindow(GtkApplication* app, const WindowOptions& options,
                                   std::function<void()> closeRequested);

// The web process extension (platform/gtk/web_extension): it gives each frame's documents the script message
// handlers (`window.webkit.messageHandlers.<name>.postMessage`) and sends every message to the view as a user
// message of this name, with parameters (handler, origin of the posting frame, body).
inline constexpr const char* scriptMessageName = "brell-script-message";
// A frame's window.open outside a click: (origin, url).
inline constexpr const char* openWindowMessageName = "brell-open-window";
// Points the web context at the extension in the bundle (granting it to the sandbox). Call at start-up,
// before any web view exists.
void loadWebExtension();
// A handler name that the extension gives to pages; call before the web view that wants it is made.
void addScriptMessageHandler(const std::string& name);

}  // namespace platform::gtk
