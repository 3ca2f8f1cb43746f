#include "platform/gtk/gtk_session.h"

#include "platform/glib/trace.h"

namespace platform::gtk {

void GtkSession::inhibitLogout(const std::string& reason) {
  if (!app_) return;
  // The new hold first, then the old one goes: the session never sees a moment without one.
  guint previous = inhibitCookie_;
  inhibitCookie_ = 0;
  if (!reason.empty()) {
    GList* windows = gtk_application_get_windows(app_);
    inhibitCookie_ = gtk_application_inhibit(
        app_, windows ? GTK_WINDOW(windows->data) : nullptr,
        GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_LOGOUT | GTK_APPLICATION_INHIBIT_SUSPEND),
        reason.c_str());
  }
  if (previous) gtk_application_uninhibit(app_, previous);
  if (reason.empty()) {
    if (previous) trace("inhibit lifted");
  } else {
    trace("inhibit " + reason + (inhibitCookie_ ? "" : " (no session answered)"));
  }
}

void GtkSession::sendNotification(const std::string& id, const std::string& title, const std::string& body) {
  if (!app_ || !g_application_get_is_registered(G_APPLICATION(app_))) return;
  g_autoptr(GNotification) notification = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(notification, body.c_str());
  // A click brings the window forward (with the activation token that the desktop hands over, where it
  // hands one).
  g_notification_set_default_action(notification, "app.showWindow");
  g_application_send_notification(G_APPLICATION(app_), id.c_str(), notification);
  trace("notification " + title + (body.empty() ? "" : " | " + body));
}

void GtkSession::withdrawNotification(const std::string& id) {
  if (!app_ || !g_application_get_is_registered(G_APPLICATION(app_))) return;
  g_application_withdraw_notification(G_APPLICATION(app_), id.c_str());
  trace("notification withdrawn");
}

// The launcher API of Ubuntu's dock, Dash to Dock and KDE Plasma: a signal on the session bus that names
// the desktop entry.
void GtkSession::setLauncherCount(std::optional<int> count) {
  GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
  const gchar* path = app_ ? g_application_get_dbus_object_path(G_APPLICATION(app_)) : nullptr;
  if (!bus || !path) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string entry =
      std::string("application://") + g_application_get_application_id(G_APPLICATION(app_)) + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, path, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
  trace(count ? "launcher count " + std::to_string(*count) : std::string("launcher count hidden"));
}
}  // namespace platform::gtk
