#pragma once
// The desktop session the app runs in, apart from the application itself: what the session shows of the app
// while it works in the background (a hold on logout and suspend, notifications, the count on its launcher
// icon), the session's recent-files store, and the session's colour preference. The application reaches it
// through `Application::desktopSession()`; the backend implements it, tests implement a fake. A session that
// offers a feature not at all (no session bus, no notification service) makes its calls do nothing.
//
// Changes that come from the session (its colour preference, its recent-files store) reach the application's
// delegate (`ApplicationDelegate::applicationDesktopAppearanceChanged`, `applicationRecentFoldersChanged`).
//
// Threads: main thread only. Owned by the application object; valid as long as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;

  // ---- while the app works in the background
  // Asks the session to hold off logging out and suspending, with `reason` shown in its logout dialog; each
  // call replaces the previous reason, and an empty one lifts the hold.
  virtual void inhibitLogout(const std::string& reason) = 0;
  // A desktop notification under `id`, replacing an earlier one of that id; clicking it brings the window
  // to the front.
  virtual void sendNotification(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void withdrawNotification(const std::string& id) = 0;
  // The number on the app's launcher icon; nothing hides it.
  virtual void setLauncherCount(std::optional<int> count) = 0;

  // ---- the recent-files store, the entries of this app only
  virtual void addRecentFolder(const std::filesystem::path& folder) = 0;
  // Most recent first, as recorded (whether or not they still exist).
  virtual std::vector<std::filesystem::path> recentFolders() = 0;
  virtual void clearRecentFolders() = 0;

  // ---- appearance
  // Whether the session asks applications for a dark appearance.
  virtual bool prefersDark() = 0;
};

}  // namespace platform
