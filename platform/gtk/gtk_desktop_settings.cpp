#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/glib/trace.h"
#include "platform/gtk/gtk_desktop_settings.h"

namespace platform::gtk {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* portalSettings = "org.freedesktop.portal.Settings";
constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
constexpr const char* gnomeInterface = "org.gnome.desktop.interface";

// The portal's "color-scheme" value: 1 dark, 2 light, 0 no preference (the desktop's other settings decide).
std::optional<bool> schemeIsDark(GVariant* value) {
  g_autoptr(GVariant) inner = value ? g_variant_ref(value) : nullptr;
  // "Read" wraps the value once more.
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  guint32 scheme =
      inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  return std::nullopt;
}

// Whether a settings portal answered, and its preference when it has one.
struct PortalAnswer {
  bool answered = false;
  std::optional<bool> dark;
};

PortalAnswer readPortal(GDBusConnection* session) {
  PortalAnswer answer;
  if (!session) return answer;
  for (const char* method : {"ReadOne", "Read"}) {
    // A portal that is not running is not started for this: the answer would come too late.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        session, portalName, portalPath, portalSettings, method,
        g_variant_new("(ss)", appearanceNamespace, "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) continue;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    answer.answered = true;
    answer.dark = schemeIsDark(value);
    break;
  }
  return answer;
}

// GNOME's own setting, where its schema has the key.
GSettings* gnomeSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, gnomeInterface, TRUE);
  if (!schema || !g_settings_schema_has_key(schema, "color-scheme")) return nullptr;
  return g_settings_new_full(schema, nullptr, nullptr);
}

std::optional<bool> settingsPreferDark(GSettings* settings) {
  if (!settings) return std::nullopt;
  g_autofree gchar* scheme = g_settings_get_string(settings, "color-scheme");
  if (g_strcmp0(scheme, "prefer-dark") == 0) return true;
  if (g_strcmp0(scheme, "prefer-light") == 0) return false;
  return std::nullopt;
}

// The GTK theme: its dark variant asked for in the user's GTK settings, or a theme named "…-dark". Read
// before the app sets the dark variant itself.
bool themeIsDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  g_autofree gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  for (char& ch : name) ch = g_ascii_tolower(ch);
  return preferDark || (name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0);
}

}  // namespace

DesktopAppearance::~DesktopAppearance() {
  if (portalSubscription_ && session_)
    g_dbus_connection_signal_unsubscribe(session_.get(), portalSubscription_);
  if (settings_) g_signal_handlers_disconnect_by_data(settings_.get(), this);
}

void DesktopAppearance::start(GDBusConnection* session, std::function<void(bool dark)> changed) {
  changed_ = std::move(changed);
  // The theme as the user's GTK settings had it before the app touched them: what "no preference" means.
  themeDark_ = themeIsDark();
  bool theme = themeDark_;
  auto portal = readPortal(session);
  if (portal.answered) {
    // The portal speaks for the desktop (it reads GNOME's and KDE's settings itself); only the portal's
    // owner can send its signal.
    session_.reset(G_DBUS_CONNECTION(g_object_ref(session)));
    portalSubscription_ = g_dbus_connection_signal_subscribe(
        session, portalName, portalSettings, "SettingChanged", portalPath, appearanceNamespace,
        G_DBUS_SIGNAL_FLAGS_NONE, portalChanged, this, nullptr);
    dark_ = portal.dark.value_or(theme);
    return;
  }
  settings_.reset(gnomeSettings());
  dark_ = settingsPreferDark(settings_.get()).value_or(theme);
  if (settings_) {
    g_signal_connect(settings_.get(), "changed::color-scheme",
                     G_CALLBACK(+[](GSettings* s, gchar*, gpointer data) {
                       auto* self = static_cast<DesktopAppearance*>(data);
                       self->update(settingsPreferDark(s).value_or(self->themeDark_));
                     }),
                     this);
    // GSettings reports changes only of keys that were read.
    g_autofree gchar* ignored = g_settings_get_string(settings_.get(), "color-scheme");
  }
}

void DesktopAppearance::portalChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<DesktopAppearance*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* nameSpace = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &nameSpace, &key, &value);
  if (g_strcmp0(nameSpace, appearanceNamespace) != 0 || g_strcmp0(key, "color-scheme") != 0) return;
  auto dark = schemeIsDark(value);
  // "No preference": the GNOME setting, else the theme.
  if (!dark) {
    g_autoptr(GSettings) settings = gnomeSettings();
    dark = settingsPreferDark(settings);
  }
  self->update(dark.value_or(self->themeDark_));
}

void DesktopAppearance::update(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  trace(std::string("desktop prefers ") + (dark ? "dark" : "light"));
  if (changed_) changed_(dark);
}

}  // namespace platform::gtk
