// The UI side of the web process extension: where it lies in the bundle and what it is told at each web
// process's start.
//
// WebKitGTK's own script message signal carries no frame, so the app could not tell which frame posted a
// message. The extension instead gives every frame's document its own `postMessage`, bound to the frame's
// origin when the document gets it (not when it is called: a frame can keep a function of a child that later
// loads another page), and sends each message to the view with that origin.

#include <set>

#include <webkit2/webkit2.h>

#include "platform/glib/trace.h"
#include "platform/gtk/gtk_web_extension.h"

namespace platform::gtk {
namespace {

bool loaded = false;

std::set<std::string>& handlerNames() {
  static std::set<std::string> names;
  return names;
}

struct OriginHeader {
  std::string origin, name, value;
};

OriginHeader& originHeader() {
  static OriginHeader header;
  return header;
}

// Contents/Frameworks/web-extensions in the bundle of the running executable (Contents/MacOS/<name>).
std::string extensionFolder() {
  g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
  if (!executable) return {};
  g_autofree gchar* macos = g_path_get_dirname(executable);
  g_autofree gchar* contents = g_path_get_dirname(macos);
  g_autofree gchar* folder = g_build_filename(contents, "Frameworks", "web-extensions", nullptr);
  return folder;
}

void initializeExtensions(WebKitWebContext* context, gpointer) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& name : handlerNames()) g_variant_builder_add(&names, "s", name.c_str());
  // Read at each web process's start: a process started after a new board key gets that key.
  const auto& header = originHeader();
  webkit_web_context_set_web_extensions_initialization_user_data(
      context,
      g_variant_new("(assss)", &names, header.origin.c_str(), header.name.c_str(), header.value.c_str()));
}

}  // namespace

void loadWebExtension() {
  auto folder = extensionFolder();
  if (folder.empty() || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    trace("web extension missing");
    return;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  // Without this the sandboxed web process cannot load it, and says nothing.
  webkit_web_context_add_path_to_sandbox(context, folder.c_str(), TRUE);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(initializeExtensions), nullptr);
  loaded = true;
}

bool webExtensionLoaded() {
  return loaded;
}

void setOriginHeader(const std::string& origin, const std::string& name, const std::string& value) {
  originHeader() = {origin, name, value};
  if (!loaded) return;
  // The web processes that run get it now. It travels on the same connection as the loads asked after it,
  // so a load of the origin asked after this call already carries the new header.
  webkit_web_context_send_message_to_all_extensions(
      webkit_web_context_get_default(),
      webkit_user_message_new(originHeaderMessageName,
                              g_variant_new("(sss)", origin.c_str(), name.c_str(), value.c_str())));
}

void addScriptMessageHandler(const std::string& name) {
  handlerNames().insert(name);
}

}  // namespace platform::gtk
