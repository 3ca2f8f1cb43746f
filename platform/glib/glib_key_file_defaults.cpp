// The remembered settings in a GLib key file.

#include <glib.h>

#include "platform/files.h"
#include "platform/glib/key_file_defaults.h"
#include "platform/paths.h"

namespace platform::gtk {
namespace {

constexpr const char* defaultsGroup = "Defaults";

std::string frameGroup(const std::string& name) {
  return "Window " + name;
}

// The settings are a few lines; a larger file is not ours to read.
constexpr std::size_t settingsLimit = 256 * 1024;

struct KeyFile {
  GKeyFile* file = g_key_file_new();
  KeyFile() {
    // Read without waiting: a named pipe or a device at the file's name counts as no settings at all.
    auto text = readRegularFile(KeyFileDefaults::file(), settingsLimit);
    if (text) g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  }
  ~KeyFile() { g_key_file_free(file); }
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  void save() {
    makeFolders(KeyFileDefaults::file().parent_path(), 0700);
    // g_key_file_save_to_file writes a temporary file and renames it into place: whatever stood at the name
    // (a link, a named pipe) is replaced, not written through.
    g_key_file_save_to_file(file, KeyFileDefaults::file().c_str(), nullptr);
  }
};

}  // namespace

std::filesystem::path KeyFileDefaults::file() {
  return userConfigDirectory() / "Brell_osk" / "defaults.ini";
}

std::optional<std::string> KeyFileDefaults::string(const std::string& key) const {
  KeyFile keys;
  g_autofree gchar* value = g_key_file_get_string(keys.file, defaultsGroup, key.c_str(), nullptr);
  if (!value) return std::nullopt;
  return std::string(value);
}

void KeyFileDefaults::set(const std::string& key, const std::string& value) {
  KeyFile keys;
  // The start picture stores the board's theme on every answer, ten times a second: the file is written only
  // when the value changes.
  g_autofree gchar* old = g_key_file_get_string(keys.file, defaultsGroup, key.c_str(), nullptr);
  if (old && value == old) return;
  g_key_file_set_string(keys.file, defaultsGroup, key.c_str(), value.c_str());
  keys.save();
}

std::optional<KeyFileDefaults::Frame> KeyFileDefaults::frame(const std::string& name) const {
  KeyFile keys;
  auto group = frameGroup(name);
  auto integer = [&](const char* key) -> std::optional<int> {
    g_autoptr(GError) error = nullptr;
    int value = g_key_file_get_integer(keys.file, group.c_str(), key, &error);
    if (error) return std::nullopt;
    return value;
  };
  auto width = integer("width"), height = integer("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  Frame frame;
  frame.width = *width;
  frame.height = *height;
  auto x = integer("x"), y = integer("y");
  if (x && y) {
    frame.x = *x;
    frame.y = *y;
    frame.hasPosition = true;
  }
  frame.maximized = g_key_file_get_boolean(keys.file, group.c_str(), "maximized", nullptr);
  return frame;
}

void KeyFileDefaults::setFrame(const std::string& name, const Frame& frame) {
  KeyFile keys;
  auto group = frameGroup(name);
  // Without a position of its own, the frame keeps the one stored before (from a session where the app placed
  // its window).
  if (frame.hasPosition) {
    g_key_file_set_integer(keys.file, group.c_str(), "x", frame.x);
    g_key_file_set_integer(keys.file, group.c_str(), "y", frame.y);
  }
  g_key_file_set_integer(keys.file, group.c_str(), "width", frame.width);
  g_key_file_set_integer(keys.file, group.c_str(), "height", frame.height);
  g_key_file_set_boolean(keys.file, group.c_str(), "maximized", frame.maximized);
  keys.save();
}

KeyFileDefaults& keyFileDefaults() {
  static KeyFileDefaults defaults;
  return defaults;
}

}  // namespace platform::gtk
