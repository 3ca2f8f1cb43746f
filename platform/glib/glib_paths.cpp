#include <glib.h>

#include "platform/paths.h"

namespace platform {
namespace {

// GLib caches these folders at their first use; the app reads them afresh so that a changed HOME (as in
// tests) is honoured the same way GLib honours it at start.
std::filesystem::path fromEnvironment(const char* name) {
  const char* value = g_getenv(name);
  if (value && g_path_is_absolute(value)) return value;
  return {};
}

}  // namespace

std::filesystem::path homeDirectory() {
  auto home = fromEnvironment("HOME");
  return home.empty() ? std::filesystem::path(g_get_home_dir()) : home;
}

std::filesystem::path userDataDirectory() {
  auto dir = fromEnvironment("XDG_DATA_HOME");
  return dir.empty() ? homeDirectory() / ".local" / "share" : dir;
}

std::filesystem::path userConfigDirectory() {
  auto dir = fromEnvironment("XDG_CONFIG_HOME");
  return dir.empty() ? homeDirectory() / ".config" : dir;
}

std::filesystem::path userStateDirectory() {
  auto dir = fromEnvironment("XDG_STATE_HOME");
  return dir.empty() ? homeDirectory() / ".local" / "state" : dir;
}

std::filesystem::path userRuntimeDirectory() {
  auto dir = fromEnvironment("XDG_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  dir = fromEnvironment("XDG_CACHE_HOME");
  return dir.empty() ? homeDirectory() / ".cache" : dir;
}

}  // namespace platform
