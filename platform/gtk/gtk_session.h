#pragma once
// The desktop session on GTK 3: the hold on logout and suspend while agents work, the notifications, the
// count on the launcher icon, the recent-files store and the desktop's colour preference. Main thread;
// private to platform/gtk. Owned by the application object, which hands it its GtkApplication once that
// exists: every call before that does nothing (the recent-files store and the appearance need no
// application).

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/desktop_session.h"
#include "platform/gtk/gtk_desktop_settings.h"
#include "platform/gtk/gtk_recent_folders.h"

namespace platform::gtk {

class GtkSession final : public DesktopSession {
 public:
  // `recentFoldersChanged` runs when the recent-files store changes, written by this app or by another
  // program.
  explicit GtkSession(std::function<void()> recentFoldersChanged)
      : recent_(std::move(recentFoldersChanged)) {}

  void setApplication(GtkApplication* app) { app_ = app; }
  // Reads the desktop's colour preference once (`bus` may be null) and from then on calls `changed` each time
  // it changes.
  void followAppearance(GDBusConnection* bus, std::function<void(bool dark)> changed) {
    appearance_.start(bus, std::move(changed));
  }
  // The recent-files store writes a change a moment later; this writes it now (at quit).
  void saveRecentFoldersNow() { recent_.saveNow(); }

  void inhibitLogout(const std::string& reason) override;
  void sendNotification(const std::string& id, const std::string& title, const std::string& body) override;
  void withdrawNotification(const std::string& id) override;
  void setLauncherCount(std::optional<int> count) override;

  void addRecentFolder(const std::filesystem::path& folder) override { recent_.add(folder); }
  std::vector<std::filesystem::path> recentFolders() override { return recent_.list(); }
  void clearRecentFolders() override { recent_.clear(); }

  bool prefersDark() override { return appearance_.prefersDark(); }

 private:
  GtkApplication* app_ = nullptr;
  guint inhibitCookie_ = 0;
  RecentFolders recent_;
  DesktopAppearance appearance_;
};

}  // namespace platform::gtk
