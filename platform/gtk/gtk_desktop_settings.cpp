#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/gtk/gtk_desktop_settings.h"

namespace platform::gtk {

// The desktop's colour preference: the settings portal's "color-scheme" (1 dark, 2 light), else GNOME's
// setting of the same name, else the GTK theme (its dark variant asked for, or a theme named "…-dark").
bool readDesktopPrefersDark(GDBusConnection* session) {
  if (session) {
    for (const char* method : {"ReadOne", "Read"}) {
      // A portal that is not running is not started for this: the answer would come too late.
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.Settings", method,
          g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
      if (!reply) continue;
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // "Read" wraps the value once more.
      while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
      }
      guint32 scheme =
          value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
      if (scheme == 1) return true;
      if (scheme == 2) return false;
      break;
    }
  }
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
    g_autoptr(GSettingsSchema) schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema) {
      std::optional<bool> dark;
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        g_autoptr(GSettings) settings = g_settings_new_full(schema, nullptr, nullptr);
        g_autofree gchar* scheme = g_settings_get_string(settings, "color-scheme");
        if (g_strcmp0(scheme, "prefer-dark") == 0) dark = true;
        if (g_strcmp0(scheme, "prefer-light") == 0) dark = false;
      }
      if (dark) return *dark;
    }
  }
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  g_autofree gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  for (char& ch : name) ch = g_ascii_tolower(ch);
  return preferDark || (name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0);
}

}  // namespace platform::gtk
