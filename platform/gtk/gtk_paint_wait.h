#pragma once
// Waiting until a web view's current content is on the display. Main thread. Private to platform/gtk.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace platform::gtk {

// Calls `done` once, on the main loop, when what `view` shows now has been drawn into the window, or after a
// time limit when the window draws nothing. `name` names the view in the trail.
void waitForPaint(WebKitWebView* view, std::function<void()> done, std::string name);

}  // namespace platform::gtk
