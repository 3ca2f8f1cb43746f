#pragma once
// The app's window on GTK 3: its web views and its label stacked in one overlay, and the frame it remembers.
// Main thread; private to platform/gtk.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/ui.h"

namespace platform::gtk {

// `closeRequested` runs when the user closes the window; the window stays until the application decides.
std::unique_ptr<Window> makeWindow(GtkApplication* app, const WindowOptions& options,
                                   std::function<void()> closeRequested);

}  // namespace platform::gtk
