#pragma once
// What the desktop says about how the app should look, and when it changes. Main thread; private to
// platform/gtk.

#include <gio/gio.h>

#include <functional>

#include "platform/glib/glib_ownership.h"

namespace platform::gtk {

// The desktop's colour preference while the app runs: the settings portal's "color-scheme" where a portal
// answers, else GNOME's setting of that name, else the GTK theme. `start` reads it once and from then on
// calls `changed` on the main thread each time the desktop's choice changes.
class DesktopAppearance {
 public:
  DesktopAppearance() = default;
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;
  ~DesktopAppearance();

  // `session` may be null. Blocks for at most a second on the session bus.
  void start(GDBusConnection* session, std::function<void(bool dark)> changed);
  bool prefersDark() const { return dark_; }

 private:
  void update(bool dark);
  static void portalChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data);

  bool dark_ = false;
  bool themeDark_ = false;  // the GTK theme's choice, read before the app set the dark variant
  std::function<void(bool)> changed_;
  GObjectPtr<GDBusConnection> session_;
  guint portalSubscription_ = 0;
  GObjectPtr<GSettings> settings_;
};

}  // namespace platform::gtk
