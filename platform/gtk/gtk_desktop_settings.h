#pragma once
// What the desktop says about how the app should look. Main thread; private to platform/gtk.

#include <gio/gio.h>

namespace platform::gtk {

// Whether the desktop prefers dark. `session` may be null. Blocks for at most a second on the session bus.
bool readDesktopPrefersDark(GDBusConnection* session);

}  // namespace platform::gtk
