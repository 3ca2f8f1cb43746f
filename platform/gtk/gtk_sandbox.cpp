#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <set>
#include <string>
#include <vector>

#include "platform/glib/bus_folders.h"
#include "platform/glib/trace.h"
#include "platform/glib/web_sandbox.h"
#include "platform/gtk/gtk_sandbox.h"

namespace platform::gtk {
namespace {

bool webViewsCreated = false;

// The session bus and accessibility bus addresses, found where WebKit looks for them: the environment, the
// X root window's AT_SPI_BUS property, and the accessibility bus's own answer on the session bus.
std::vector<std::string> busAddresses(GApplication* application) {
  std::vector<std::string> addresses;
  GDBusConnection* session = g_application_get_dbus_connection(application);
  if (const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    addresses.push_back(address);
  } else if (session) {
    // An autolaunched bus: the address the bus lookup finds again.
    g_autofree gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (found) addresses.push_back(found);
  }
  if (const gchar* address = g_getenv("AT_SPI_BUS_ADDRESS")) addresses.push_back(address);
  GdkDisplay* display = gdk_display_get_default();
  // Only X has a root window to read (gdk/gdkx.h is kept out: its Xlib macros break other names).
  if (display && g_str_equal(G_OBJECT_TYPE_NAME(display), "GdkX11Display")) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    g_autofree guchar* value = nullptr;
    if (gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("AT_SPI_BUS"), GDK_NONE,
                         0, 4096, FALSE, &type, &format, &length, &value) &&
        value && format == 8 && length > 0) {
      addresses.emplace_back(reinterpret_cast<char*>(value), length);
    }
  }
  if (session) {
    // The accessibility bus starts on this call if it was not running; WebKit would start it the same way.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply) {
      const gchar* address = nullptr;
      g_variant_get(reply, "(&s)", &address);
      if (address) addresses.push_back(address);
    }
  }
  return addresses;
}

}  // namespace

std::optional<std::string> enableWebSandbox(GApplication* application) {
  // WebKit's launcher works in the user's runtime folder (the cache folder without one), as GLib names it.
  std::filesystem::path runtime = g_get_user_runtime_dir();
  auto own = runtime / "Brell_osk";
  auto records = own / "web-sandbox-runs";
  for (const auto& folder : removeEndedSandboxFolders(runtime / ".flatpak", records, ::getpid()))
    trace("sandbox folder removed " + folder.filename().string());

  if (auto missing = missingSandboxBusFolder(busAddresses(application)))
    return "web content sandbox: off, the bus folder " + missing->string() + " does not exist";
  if (auto failure = bubblewrapFailure(kBubblewrap, own)) return sandboxOffLogLine(*failure);
  // Recorded before WebKit makes its first folder, so that a later start can remove them.
  recordSandboxRun(records, ::getpid());
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  return std::nullopt;
}

void allowWebContentToRead(const std::filesystem::path& folder) {
  static std::set<std::string> granted;
  if (webViewsCreated) return;
  if (!granted.insert(folder.string()).second) return;
  webkit_web_context_add_path_to_sandbox(webkit_web_context_get_default(), folder.c_str(), TRUE);
}

void willCreateWebView() {
  webViewsCreated = true;
}

}  // namespace platform::gtk
