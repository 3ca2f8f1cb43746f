#pragma once
// The UI side of the web process extension (platform/gtk/web_extension): it gives each frame's documents the
// script message handlers (`window.webkit.messageHandlers.<name>.postMessage`) and sends every message to the
// view as a user message named in web_extension/messages.h. Main thread; private to platform/gtk.

#include <string>

#include "platform/gtk/web_extension/messages.h"

namespace platform::gtk {

// Points the web context at the extension in the bundle (granting it to the sandbox). Call at start-up,
// before any web view exists.
void loadWebExtension();
// Whether `loadWebExtension` found the extension: web processes started after it have it.
bool webExtensionLoaded();
// From now on web content's requests to exactly `origin` ("http://127.0.0.1:4242") carry the header `name`
// with `value`; requests to anywhere else never carry a header of that name. Call it again for a new value.
void setOriginHeader(const std::string& origin, const std::string& name, const std::string& value);
// A handler name that the extension gives to pages; call before the web view that wants it is made.
void addScriptMessageHandler(const std::string& name);

}  // namespace platform::gtk
