#include <algorithm>
#include <ctime>
#include <string>

#include "platform/gtk/gtk_recent_folders.h"

namespace platform::gtk {

void RecentFolders::add(const std::filesystem::path& folder) {
  g_autofree gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return;
  g_autofree gchar* name = g_filename_display_basename(folder.c_str());
  // The program's name, not the process's GLib name (the application id).
  std::string exec = "Brell_osk %f";
  const gchar* groups[] = {recentGroup, nullptr};
  GtkRecentData data = {};
  data.display_name = name;
  data.mime_type = const_cast<gchar*>("inode/directory");
  data.app_name = const_cast<gchar*>(recentGroup);
  data.app_exec = exec.data();
  data.groups = const_cast<gchar**>(groups);
  data.is_private = FALSE;
  if (gtk_recent_manager_add_full(manager(), uri, &data)) {
    recentUnsaved_ = true;
    std::erase(recentAddedNow_, folder);
    recentAddedNow_.push_back(folder);
  }
}

std::vector<std::filesystem::path> RecentFolders::list() {
  struct Entry {
    time_t stamp;
    std::filesystem::path folder;
  };
  std::vector<Entry> entries;
  g_autolist(GtkRecentInfo) items = gtk_recent_manager_get_items(manager());
  for (GList* l = items; l; l = l->next) {
    auto* info = static_cast<GtkRecentInfo*>(l->data);
    time_t stamp = 0;
    const gchar* exec = nullptr;
    guint count = 0;
    if (gtk_recent_info_has_group(info, recentGroup) &&
        gtk_recent_info_get_application_info(info, recentGroup, &exec, &count, &stamp)) {
      g_autofree gchar* path = g_filename_from_uri(gtk_recent_info_get_uri(info), nullptr, nullptr);
      if (path) entries.push_back({stamp, path});
    }
  }
  // Newest first. The store keeps times in whole seconds: of two in the same second, the one this run added
  // later came later; otherwise the one the store lists later.
  auto addedNow = [this](const std::filesystem::path& folder) {
    auto at = std::find(recentAddedNow_.begin(), recentAddedNow_.end(), folder);
    return at == recentAddedNow_.end() ? -1L : static_cast<long>(at - recentAddedNow_.begin());
  };
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return addedNow(a.folder) > addedNow(b.folder);
  });
  std::vector<std::filesystem::path> folders;
  for (auto& e : entries) folders.push_back(std::move(e.folder));
  return folders;
}

void RecentFolders::clear() {
  g_autolist(GtkRecentInfo) items = gtk_recent_manager_get_items(manager());
  for (GList* l = items; l; l = l->next) {
    auto* info = static_cast<GtkRecentInfo*>(l->data);
    // Only what this app put there: other programs' recent files stay.
    if (gtk_recent_info_has_group(info, recentGroup)) {
      if (gtk_recent_manager_remove_item(manager(), gtk_recent_info_get_uri(info), nullptr))
        recentUnsaved_ = true;
    }
  }
}

GtkRecentManager* RecentFolders::manager() {
  if (!recent_) {
    recent_ = gtk_recent_manager_get_default();
    // Written by this app or by another program (another copy of the app, a file chooser).
    g_signal_connect(recent_, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer self) {
                       auto& changed = static_cast<RecentFolders*>(self)->changed_;
                       if (changed) changed();
                     }),
                     this);
  }
  return recent_;
}

void RecentFolders::saveNow() {
  if (recent_ && recentUnsaved_) g_signal_emit_by_name(recent_, "changed");
}

}  // namespace platform::gtk
