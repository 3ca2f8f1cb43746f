#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "platform/folder_handler.h"

namespace platform {
namespace {

constexpr const char* folderType = "inode/directory";

// The first program that a group of the user's ~/.config/mimeapps.list names for folders.
std::string firstNamed(const char* group) {
  auto list = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, list.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  gsize count = 0;
  g_auto(GStrv) ids = g_key_file_get_string_list(file, group, folderType, &count, nullptr);
  return ids && count > 0 ? std::string(ids[0]) : std::string();
}

}  // namespace

std::string keepFolderHandler(const std::string& ownDesktopId) {
  g_autoptr(GAppInfo) chosen = g_app_info_get_default_for_type(folderType, FALSE);
  const char* chosenId = chosen ? g_app_info_get_id(chosen) : nullptr;
  if (!chosenId || ownDesktopId != chosenId) return {};
  // The user made the app the folder handler.
  if (firstNamed("Default Applications") == ownDesktopId) return {};
  // GIO's order without the app: the handler that opened folders before its entry was written.
  GList* all = g_app_info_get_all_for_type(folderType);
  g_autoptr(GAppInfo) next = nullptr;
  for (GList* item = all; item && !next; item = item->next) {
    const char* id = g_app_info_get_id(G_APP_INFO(item->data));
    if (id && ownDesktopId != id) next = G_APP_INFO(g_object_ref(item->data));
  }
  g_list_free_full(all, g_object_unref);
  // Nothing else opens folders here: there is no handler to keep.
  if (!next) return {};
  std::string nextId = g_app_info_get_id(next);
  // Already first among the added associations, and yet not GIO's choice: a default configured elsewhere
  // names the app, and stays.
  if (firstNamed("Added Associations") == nextId) return {};
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_set_as_last_used_for_type(next, folderType, &error)) {
    return "folders could not be kept with " + nextId + ": " + error->message;
  }
  return "folders stay with " + nextId;
}

}  // namespace platform
