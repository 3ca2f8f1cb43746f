#pragma once
// The app's presence in the desktop session on GTK 3: the hold on logout and suspend while agents work, the
// notifications, and the count on the launcher icon. Main thread; private to platform/gtk.

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace platform::gtk {

class GtkSession {
 public:
  // `app` is null until the application exists; every call before that does nothing.
  void setApplication(GtkApplication* app) { app_ = app; }

  // Holds logout and suspend with `reason`, or lifts the hold when `reason` is empty.
  void inhibitLogout(const std::string& reason);
  void sendNotification(const std::string& id, const std::string& title, const std::string& body);
  void withdrawNotification(const std::string& id);
  // The count on the launcher icon; no value hides it.
  void setLauncherCount(std::optional<int> count);

 private:
  GtkApplication* app_ = nullptr;
  guint inhibitCookie_ = 0;
};

}  // namespace platform::gtk
