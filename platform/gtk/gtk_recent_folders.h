#pragma once
// Recent projects in GTK's recent-files store, in the app's own group. Main thread; private to platform/gtk.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace platform::gtk {

class RecentFolders {
 public:
  // `changed` runs when the store changes, written by this app or by another program.
  explicit RecentFolders(std::function<void()> changed) : changed_(std::move(changed)) {}
  RecentFolders(const RecentFolders&) = delete;
  RecentFolders& operator=(const RecentFolders&) = delete;

  void add(const std::filesystem::path& folder);
  // Newest first.
  std::vector<std::filesystem::path> list();
  // Removes only what this app put there.
  void clear();
  // The store writes a change a moment later; this writes it now (at quit).
  void saveNow();

 private:
  GtkRecentManager* manager();

  std::function<void()> changed_;
  GtkRecentManager* recent_ = nullptr;
  bool recentUnsaved_ = false;
  // The folders this run added to the store, oldest first.
  std::vector<std::filesystem::path> recentAddedNow_;
  static constexpr const char* recentGroup = "Brell_osk";
};

}  // namespace platform::gtk
