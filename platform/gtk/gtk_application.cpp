// The application object on GTK 3: a GtkApplication, unique per bundle identifier on the session bus, its
// menu bar (a GMenu model with application actions and accelerators), SIGTERM through the GLib main loop,
// modal dialogs run in nested loops, and the quit sequence.
//
// macOS key equivalents map as Command → Ctrl (<Primary>), Option → Alt, Control → Super.

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "platform/application.h"
#include "platform/gtk/bus_folders.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/instance_lock.h"

namespace platform {
namespace gtk {
namespace {

bool webViewsCreated = false;

class GlibSignalSource final : public SignalSource {
 public:
  explicit GlibSignalSource(int signal, std::function<void()> handler) : handler_(std::move(handler)) {
    id_ = g_unix_signal_add(signal, fire, this);
  }
  ~GlibSignalSource() override {
    if (id_) g_source_remove(id_);
  }

 private:
  static gboolean fire(gpointer data) {
    // Copied: the handler may end the loop and with it this source.
    auto handler = static_cast<GlibSignalSource*>(data)->handler_;
    handler();
    return G_SOURCE_CONTINUE;
  }
  std::function<void()> handler_;
  guint id_ = 0;
};

std::string accelerator(const MenuItem& item) {
  if (item.key.empty()) return {};
  std::string accel;
  if (item.modifiers & Command) accel += "<Primary>";
  if (item.modifiers & Shift) accel += "<Shift>";
  if (item.modifiers & Option) accel += "<Alt>";
  if (item.modifiers & Control) accel += "<Super>";
  guint key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(item.key[0])));
  const gchar* name = gdk_keyval_name(key);
  return name ? accel + name : std::string();
}

// Menu labels take "_" as the mnemonic marker; the titles are shown as written.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char ch : title) {
    label += ch;
    if (ch == '_') label += '_';
  }
  return label;
}

const char* editingCommand(StandardAction action) {
  switch (action) {
    case StandardAction::Undo:
      return "Undo";
    case StandardAction::Redo:
      return "Redo";
    case StandardAction::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case StandardAction::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case StandardAction::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardAction::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

const char* entrySignal(StandardAction action) {
  switch (action) {
    case StandardAction::Cut:
      return "cut-clipboard";
    case StandardAction::Copy:
      return "copy-clipboard";
    case StandardAction::Paste:
      return "paste-clipboard";
    default:
      return nullptr;
  }
}

class GtkApp final : public Application {
 public:
  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override { delegate_ = std::move(delegate); }
  void setApplicationId(const std::string& id) override { applicationId_ = id; }
  void setInstanceLock(const std::filesystem::path& lockFile) override { instanceLock_ = lockFile; }

  int run(int argc, char** argv) override {
    std::string id =
        g_application_id_is_valid(applicationId_.c_str()) ? applicationId_ : BRELL_DEFAULT_APPLICATION_ID;
    // One running app per identifier: a second start hands its activation to the first one (which raises its
    // window) and ends. Without a session bus there is no one to ask, and every start runs on its own.
    // Folders given to a second start go to the first one, which opens them ("open").
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    // Emitted once the bus (or its absence) has settled which start runs, before "startup" loads GTK.
    g_signal_connect(app_, "notify::is-registered", G_CALLBACK(registered), this);
    g_signal_connect(app_, "startup", G_CALLBACK(startup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(activate), this);
    g_signal_connect(app_, "open", G_CALLBACK(open), this);
    g_signal_connect(app_, "window-added", G_CALLBACK(windowAdded), this);
    // Only the program name and the folders go to GApplication, the folders after "--": the app's own
    // arguments are not GTK options, and a folder whose name begins with "-" is no option either.
    std::vector<std::string> arguments;
    if (argc > 0) arguments.push_back(argv[0]);
    if (argc > 0 && !folders_.empty()) {
      arguments.push_back("--");
      for (const auto& folder : folders_) arguments.push_back(folder.string());
    }
    std::vector<char*> list;
    for (auto& a : arguments) list.push_back(a.data());
    list.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(app_), static_cast<int>(arguments.size()), list.data());
    return status;
  }

  void setFoldersToOpen(std::vector<std::filesystem::path> folders) override {
    folders_ = std::move(folders);
  }

  void whenRegistered(std::function<void(bool primary)> handler) override {
    registered_ = std::move(handler);
  }

  void terminate() override {
    if (terminating_) return;
    // A request while one is pending asks again: the delegate may now settle it at once (SIGTERM), or keep
    // the one pending without a second question.
    auto delegate = delegate_.lock();
    if (!delegate || delegate->applicationShouldTerminate() == TerminateReply::Now) {
      pending_ = false;
      finish();
    } else {
      pending_ = true;
    }
  }

  void replyToApplicationShouldTerminate(bool quit) override {
    if (!pending_) return;
    pending_ = false;
    if (quit) finish();
  }

  std::unique_ptr<SignalSource> watchSignal(int signal, std::function<void()> handler) override {
    return std::make_unique<GlibSignalSource>(signal, std::move(handler));
  }

  void setMainMenu(const MenuBar& bar) override {
    GMenu* model = g_menu_new();
    for (const auto& menu : bar.menus) {
      GMenu* submenu = buildMenu(*menu);
      g_menu_append_submenu(model, menuLabel(menu->title).c_str(), G_MENU_MODEL(submenu));
      g_object_unref(submenu);
    }
    for (const auto& [action, accels] : accelerators_) {
      std::vector<const gchar*> list;
      for (const auto& a : accels) list.push_back(a.c_str());
      list.push_back(nullptr);
      gtk_application_set_accels_for_action(app_, action.c_str(), list.data());
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(model));
    g_object_unref(model);
  }

  void setMenuItems(const std::string& menuId, const std::vector<MenuItem>& items) override {
    auto found = dynamicMenus_.find(menuId);
    if (found == dynamicMenus_.end()) return;
    Menu menu;
    menu.id = menuId;
    menu.items = items;
    g_menu_remove_all(found->second);
    fillMenu(found->second, menu, true);
    traceMenuChange(menuId, items);
  }

  void allowWebContentToRead(const std::filesystem::path& folder) override {
    // Sandboxed web processes see only the paths granted before the first of them starts.
    if (webViewsCreated) return;
    if (!granted_.insert(folder.string()).second) return;
    webkit_web_context_add_path_to_sandbox(webkit_web_context_get_default(), folder.c_str(), TRUE);
  }

  std::unique_ptr<Window> createWindow(const WindowOptions& options) override {
    auto window = makeWindow(app_, options, [this] { windowCloseRequested(); });
    return window;
  }

  AlertAnswer runAlert(const AlertOptions& options) override {
    if (terminating_) return {};
    GtkWidget* dialog = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.informative.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options.informative.c_str());
    }
    std::vector<std::string> buttons = options.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    for (size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    }
    // The first button is the default: Return chooses it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    GtkWidget* entry = nullptr;
    if (options.textField) {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), options.textField->c_str());
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_widget_set_size_request(entry, 280, -1);
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      gtk_container_add(GTK_CONTAINER(area), entry);
      gtk_widget_show(entry);
      gtk_widget_grab_focus(entry);
    }
    AlertAnswer answer;
    traceAlert(options, buttons);
    int response = runModal(dialog);
    answer.button = response >= 0 && response < static_cast<int>(buttons.size()) ? response : -1;
    if (entry) answer.text = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(dialog);
    trace("alert answered " + std::to_string(answer.button) + (entry ? " " + answer.text : ""));
    return answer;
  }

  std::optional<std::filesystem::path> chooseFolder(const std::string& prompt,
                                                    const std::string& message) override {
    if (terminating_) return std::nullopt;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        message.c_str(), activeWindow(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Cancel", GTK_RESPONSE_CANCEL,
        prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    // Starts at home: in GTK's "Recent" view a folder cannot be chosen at all.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    std::optional<std::filesystem::path> chosen;
    trace("folder chooser shown " + message);
    if (runModal(dialog) == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = path;
        g_free(path);
      }
    }
    gtk_widget_destroy(dialog);
    trace(chosen ? "folder chosen " + chosen->string() : std::string("folder chooser cancelled"));
    return chosen;
  }

  bool openURL(const std::string& url) override {
    GError* error = nullptr;
    bool opened = gtk_show_uri_on_window(activeWindow(), url.c_str(), GDK_CURRENT_TIME, &error);
    if (error) g_error_free(error);
    trace("open " + url + (opened ? "" : " (failed)"));
    return opened;
  }

  void showAbout(const std::string& name, const std::string& version) override {
    // Name and version only: there is no build number to show.
    gtk_show_about_dialog(activeWindow(), "program-name", name.c_str(), "version", version.c_str(),
                          "logo-icon-name", "application-x-executable", nullptr);
  }

  Defaults& defaults() override { return keyFileDefaults(); }

  bool desktopPrefersDark() override { return desktopDark_; }

  void setDarkAppearance(bool dark) override {
    // Called on every start-picture answer; a change of theme restyles every widget, so only a change counts.
    if (dark_ == dark) return;
    dark_ = dark;
    // The theme's dark variant (Adwaita dark): the window background behind transparent views, and the menu
    // bar.
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
    trace(std::string("appearance ") + (dark ? "dark" : "light"));
  }

  void inhibitLogout(const std::string& reason) override {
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

  void sendNotification(const std::string& id, const std::string& title, const std::string& body) override {
    if (!app_ || !g_application_get_is_registered(G_APPLICATION(app_))) return;
    GNotification* notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    // A click brings the window forward (with the activation token that the desktop hands over, where it
    // hands one).
    g_notification_set_default_action(notification, "app.showWindow");
    g_application_send_notification(G_APPLICATION(app_), id.c_str(), notification);
    g_object_unref(notification);
    trace("notification " + title + (body.empty() ? "" : " | " + body));
  }

  void withdrawNotification(const std::string& id) override {
    if (!app_ || !g_application_get_is_registered(G_APPLICATION(app_))) return;
    g_application_withdraw_notification(G_APPLICATION(app_), id.c_str());
    trace("notification withdrawn");
  }

  // The launcher API of Ubuntu's dock, Dash to Dock and KDE Plasma: a signal on the session bus that names
  // the desktop entry.
  void setLauncherCount(std::optional<int> count) override {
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

  bool isActive() const override {
    if (!app_) return false;
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
      if (gtk_window_is_active(GTK_WINDOW(l->data))) return true;
    }
    return false;
  }

  // ---- recent projects: GTK's recent-files store, in the app's own group

  void addRecentFolder(const std::filesystem::path& folder) override {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return;
    gchar* name = g_filename_display_basename(folder.c_str());
    std::string exec = std::string(g_get_prgname() ? g_get_prgname() : "Brell_osk") + " %f";
    const gchar* groups[] = {recentGroup, nullptr};
    GtkRecentData data = {};
    data.display_name = name;
    data.mime_type = const_cast<gchar*>("inode/directory");
    data.app_name = const_cast<gchar*>(recentGroup);
    data.app_exec = exec.data();
    data.groups = const_cast<gchar**>(groups);
    data.is_private = FALSE;
    if (gtk_recent_manager_add_full(recentManager(), uri, &data)) {
      recentUnsaved_ = true;
      std::erase(recentAddedNow_, folder);
      recentAddedNow_.push_back(folder);
    }
    g_free(name);
    g_free(uri);
  }

  std::vector<std::filesystem::path> recentFolders() override {
    struct Entry {
      time_t stamp;
      std::filesystem::path folder;
    };
    std::vector<Entry> entries;
    GList* items = gtk_recent_manager_get_items(recentManager());
    for (GList* l = items; l; l = l->next) {
      auto* info = static_cast<GtkRecentInfo*>(l->data);
      time_t stamp = 0;
      const gchar* exec = nullptr;
      guint count = 0;
      if (gtk_recent_info_has_group(info, recentGroup) &&
          gtk_recent_info_get_application_info(info, recentGroup, &exec, &count, &stamp)) {
        if (gchar* path = g_filename_from_uri(gtk_recent_info_get_uri(info), nullptr, nullptr)) {
          entries.push_back({stamp, path});
          g_free(path);
        }
      }
      gtk_recent_info_unref(info);
    }
    g_list_free(items);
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

  void clearRecentFolders() override {
    GList* items = gtk_recent_manager_get_items(recentManager());
    for (GList* l = items; l; l = l->next) {
      auto* info = static_cast<GtkRecentInfo*>(l->data);
      // Only what this app put there: other programs' recent files stay.
      if (gtk_recent_info_has_group(info, recentGroup)) {
        if (gtk_recent_manager_remove_item(recentManager(), gtk_recent_info_get_uri(info), nullptr))
          recentUnsaved_ = true;
      }
      gtk_recent_info_unref(info);
    }
    g_list_free(items);
  }

 private:
  // The bus has settled whether this start runs or hands its activation to a running one; the instance lock
  // settles it where the bus cannot (no bus, another bus). Both are known here, before GTK loads.
  static void registered(GApplication* application, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!g_application_get_is_registered(application) || self->instanceSettled_) return;
    self->instanceSettled_ = true;
    bool primary = !g_application_get_is_remote(application);
    // A later start raises the running window and ends before it launches anything.
    if (primary && !self->instanceLock_.empty() && !self->claimInstance()) {
      self->declined_ = true;
      primary = false;
    }
    if (auto handler = std::move(self->registered_)) {
      self->registered_ = nullptr;
      handler(primary);
    }
  }

  static void startup(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // Read before the app sets the dark variant itself.
    self->desktopDark_ = readDesktopPrefersDark(g_application_get_dbus_connection(application));
    trace(std::string("desktop prefers ") + (self->desktopDark_ ? "dark" : "light"));
    // Before any web view exists: the web processes run in the bubblewrap sandbox, unless a bus folder that
    // the sandbox would bind is missing, which makes WebKit abort the app.
    auto missing = missingSandboxBusFolder(busAddresses(application));
    if (missing) {
      trace("sandbox off");
      if (auto delegate = self->delegate_.lock()) {
        delegate->applicationLog("web content sandbox: off, the bus folder " + missing->string() +
                                 " does not exist");
      }
    } else {
      webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
      trace("sandbox on");
    }
    loadWebExtension();
  }

  // The desktop's colour preference: the settings portal's "color-scheme" (1 dark, 2 light), else GNOME's
  // setting of the same name, else the GTK theme (its dark variant asked for, or a theme named "…-dark").
  static bool readDesktopPrefersDark(GDBusConnection* session) {
    if (session) {
      for (const char* method : {"ReadOne", "Read"}) {
        // A portal that is not running is not started for this: the answer would come too late.
        GVariant* reply = g_dbus_connection_call_sync(
            session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", method,
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        if (!reply) continue;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // "Read" wraps the value once more.
        while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
          GVariant* inner = g_variant_get_variant(value);
          g_variant_unref(value);
          value = inner;
        }
        guint32 scheme =
            value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        if (scheme == 1) return true;
        if (scheme == 2) return false;
        break;
      }
    }
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      if (GSettingsSchema* schema =
              g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
        std::optional<bool> dark;
        if (g_settings_schema_has_key(schema, "color-scheme")) {
          GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
          gchar* scheme = g_settings_get_string(settings, "color-scheme");
          if (g_strcmp0(scheme, "prefer-dark") == 0) dark = true;
          if (g_strcmp0(scheme, "prefer-light") == 0) dark = false;
          g_free(scheme);
          g_object_unref(settings);
        }
        g_settings_schema_unref(schema);
        if (dark) return *dark;
      }
    }
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme,
                 nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    for (char& ch : name) ch = g_ascii_tolower(ch);
    return preferDark || (name.size() >= 5 && name.compare(name.size() - 5, 5, "-dark") == 0);
  }

  // The session bus and accessibility bus addresses, found where WebKit looks for them: the environment, the
  // X root window's AT_SPI_BUS property, and the accessibility bus's own answer on the session bus.
  static std::vector<std::string> busAddresses(GApplication* application) {
    std::vector<std::string> addresses;
    GDBusConnection* session = g_application_get_dbus_connection(application);
    if (const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
      addresses.push_back(address);
    } else if (session) {
      // An autolaunched bus: the address the bus lookup finds again.
      if (gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        addresses.push_back(found);
        g_free(found);
      }
    }
    if (const gchar* address = g_getenv("AT_SPI_BUS_ADDRESS")) addresses.push_back(address);
    GdkDisplay* display = gdk_display_get_default();
    // Only X has a root window to read (gdk/gdkx.h is kept out: its Xlib macros break other names).
    if (display && g_str_equal(G_OBJECT_TYPE_NAME(display), "GdkX11Display")) {
      GdkAtom type = GDK_NONE;
      gint format = 0, length = 0;
      guchar* value = nullptr;
      if (gdk_property_get(gdk_get_default_root_window(), gdk_atom_intern_static_string("AT_SPI_BUS"),
                           GDK_NONE, 0, 4096, FALSE, &type, &format, &length, &value) &&
          value) {
        if (format == 8 && length > 0) addresses.emplace_back(reinterpret_cast<char*>(value), length);
        g_free(value);
      }
    }
    if (session) {
      // The accessibility bus starts on this call if it was not running; WebKit would start it the same way.
      GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (reply) {
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        if (address) addresses.push_back(address);
        g_variant_unref(reply);
      }
    }
    return addresses;
  }

  static void activate(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->launched_) {
      self->raiseWindows("opened again: the running window was raised");
      return;
    }
    self->launched_ = true;
    // The session bus keeps starts apart only where there is one (and only on the same bus): the lock, taken
    // at registration, keeps them apart everywhere.
    if (self->declined_) return;
    // A click on the app's notification.
    GSimpleAction* show = g_simple_action_new("showWindow", nullptr);
    g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                       static_cast<GtkApp*>(app)->raiseWindows("notification clicked: the window was raised");
                     }),
                     self);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show));
    g_object_unref(show);
    // The app lives until it terminates, with or without a window.
    g_application_hold(application);
    if (auto delegate = self->delegate_.lock()) delegate->applicationDidFinishLaunching();
    if (tracing()) g_idle_add(traceMenuBar, self);
  }

  // Folders from the command line of this start or of a later one.
  static void open(GApplication* application, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::vector<std::filesystem::path> folders;
    std::string line = "open folders";
    for (gint i = 0; i < count; ++i) {
      // Only folders of this machine: a remote location has no path for the board.
      if (gchar* path = g_file_get_path(files[i])) {
        folders.emplace_back(path);
        line += std::string(" ") + path;
        g_free(path);
      }
    }
    if (!self->launched_) {
      activate(application, data);
    } else {
      self->raiseWindows("opened again with a folder: the running window was raised");
    }
    trace(line);
    if (self->terminating_ || self->declined_) return;
    if (auto delegate = self->delegate_.lock()) delegate->applicationOpenFolders(folders);
  }

  static void windowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer self) {
                       if (!gtk_window_is_active(w)) {
                         trace("window inactive");
                         return;
                       }
                       trace("window active");
                       if (auto delegate = static_cast<GtkApp*>(self)->delegate_.lock())
                         delegate->applicationDidBecomeActive();
                     }),
                     data);
  }

  GtkRecentManager* recentManager() {
    if (!recent_) {
      recent_ = gtk_recent_manager_get_default();
      // Written by this app or by another program (another copy of the app, a file chooser).
      g_signal_connect(recent_, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer self) {
                         if (auto delegate = static_cast<GtkApp*>(self)->delegate_.lock())
                           delegate->applicationRecentFoldersChanged();
                       }),
                       this);
    }
    return recent_;
  }

  // For the display tests: the menu bar as GTK shows it, one line per item ("menu View/Work enabled
  // <Primary>2", "menu View/-" for a separator).
  static gboolean traceMenuBar(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    GtkWindow* window = self->activeWindow();
    GtkWidget* bar = window ? findMenuBar(GTK_WIDGET(window)) : nullptr;
    if (!bar) return G_SOURCE_REMOVE;
    traceMenuItems(bar, "");
    return G_SOURCE_REMOVE;
  }

  static GtkWidget* findMenuBar(GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    std::vector<GtkWidget*> children;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer list) {
          static_cast<std::vector<GtkWidget*>*>(list)->push_back(child);
        },
        &children);
    for (GtkWidget* child : children) {
      if (GtkWidget* bar = findMenuBar(child)) return bar;
    }
    return nullptr;
  }

  static void traceMenuItems(GtkWidget* shell, const std::string& path) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = items; l; l = l->next) {
      auto* item = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(item)) continue;
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        trace("menu " + path + "-");
        continue;
      }
      if (!GTK_IS_MENU_ITEM(item)) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
      std::string title = child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
      std::string line = "menu " + path + title + (gtk_widget_is_sensitive(item) ? " enabled" : " disabled");
      guint key = 0;
      GdkModifierType modifiers = GdkModifierType(0);
      if (child && GTK_IS_ACCEL_LABEL(child))
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &modifiers);
      if (key) {
        gchar* name = gtk_accelerator_name(key, modifiers);
        line += std::string(" ") + name;
        g_free(name);
      }
      trace(line);
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        traceMenuItems(submenu, path + title + "/");
      }
    }
    g_list_free(items);
  }

  void finish() {
    terminating_ = true;
    // Dialogs still open (a question that SIGTERM overtook, a page's dialog) end as if cancelled; their
    // nested loops return once this quit has run.
    for (GtkWidget* dialog : modal_) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    // The quit is settled: the window goes at once, not after the board has stopped and the update step ran.
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
    // The recent-files store writes a change a moment later; at quit it writes now.
    if (recent_ && recentUnsaved_) g_signal_emit_by_name(recent_, "changed");
    // The signals of the quit (the launcher count hidden) leave before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    trace("quit");
    g_application_release(G_APPLICATION(app_));
    g_application_quit(G_APPLICATION(app_));
  }

  // False when another running app holds the lock; that app was asked to raise its window.
  bool claimInstance() {
    auto delegate = delegate_.lock();
    auto claim = platform::claimInstance(instanceLock_);
    switch (claim.outcome) {
      case InstanceClaim::Outcome::Held:
        watchInstanceRequests(instanceLock_,
                              [this] { raiseWindows("opened again: the running window was raised"); });
        return true;
      case InstanceClaim::Outcome::HeldByAnother:
        std::fprintf(stderr, "%s\n", kAlreadyRunning);
        trace(kAlreadyRunning);
        if (delegate) delegate->applicationLog(std::string("opened again: ") + kAlreadyRunning);
        return false;
      case InstanceClaim::Outcome::Unavailable:
        if (delegate)
          delegate->applicationLog("single instance: cannot lock " + claim.reason + "; running anyway");
        return true;
    }
    return true;
  }

  static constexpr const char* kAlreadyRunning =
      "Brell_osk is already running: its window was brought to the front, and this start ends.";

  // Another start of the app, or a click on its notification, asked this one to come forward. The activation
  // token that came with the request (GtkApplication takes it from the request's platform data) lets a
  // Wayland compositor give the window focus.
  void raiseWindows(const std::string& why) {
    if (terminating_) return;
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
      gtk_window_present_with_time(GTK_WINDOW(l->data), GDK_CURRENT_TIME);
    }
    trace("raised");
    if (auto delegate = delegate_.lock()) delegate->applicationLog(why);
  }

  // The window stays until the quit is settled: a cancelled quit keeps it, with the board, as it was.
  void windowCloseRequested() {
    auto delegate = delegate_.lock();
    if (!delegate || !delegate->applicationShouldTerminateAfterLastWindowClosed()) return;
    terminate();
  }

  // ---- modal dialogs

  // Runs `dialog` in a nested loop, known to `finish` meanwhile.
  int runModal(GtkWidget* dialog) {
    modal_.push_back(dialog);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    modal_.erase(std::find(modal_.begin(), modal_.end(), dialog));
    return response;
  }

  // For the display tests: "alert Quit while 1 agent is working? | Quitting stops… [Cancel, Quit]".
  static void traceAlert(const AlertOptions& options, const std::vector<std::string>& buttons) {
    if (!tracing()) return;
    std::string line = "alert " + options.message;
    if (!options.informative.empty()) line += " | " + options.informative;
    line += " [";
    for (size_t i = 0; i < buttons.size(); ++i) line += (i ? ", " : "") + buttons[i];
    line += "]";
    if (options.textField) line += " field " + *options.textField;
    trace(line);
  }

  GtkWindow* activeWindow() const { return app_ ? gtk_application_get_active_window(app_) : nullptr; }

  GMenu* buildMenu(const Menu& menu) {
    GMenu* result = g_menu_new();
    fillMenu(result, menu, false);
    return result;
  }

  // Puts the items into `result`, a section between separators. Items of a menu that changes (`replace`)
  // take over the actions of the items that were there before them.
  void fillMenu(GMenu* result, const Menu& menu, bool replace) {
    GMenu* section = g_menu_new();
    auto closeSection = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(result, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : menu.items) {
      if (item.separator) {
        closeSection();
        continue;
      }
      // A submenu that changes later is always shown; its items say what can be chosen.
      if (item.submenu && !item.submenu->id.empty()) {
        GMenu* sub = g_menu_new();
        fillMenu(sub, *item.submenu, replace);
        GMenuItem* entry = g_menu_item_new_submenu(menuLabel(item.title).c_str(), G_MENU_MODEL(sub));
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        auto& kept = dynamicMenus_[item.submenu->id];
        if (kept) g_object_unref(kept);
        kept = sub;  // the reference of g_menu_new
        continue;
      }
      std::string action = actionFor(item, replace);
      bool disabled = action.empty();
      // GTK shows an item without an action as enabled and without its keys: an item that does nothing gets
      // an action of its own that is never enabled.
      if (disabled) action = replace ? sharedDisabledAction() : disabledAction();
      GMenuItem* entry = g_menu_item_new(menuLabel(item.title).c_str(), action.c_str());
      auto accel = accelerator(item);
      if (!accel.empty()) {
        // Each item shows its own keys: without this, two items of one action (Home and Switch Project…)
        // would both show the action's first keys.
        g_menu_item_set_attribute(entry, "accel", "s", accel.c_str());
        // An item that does nothing is shown with its keys, bound to nothing.
        if (!disabled) {
          auto& list = accelerators_[action];
          if (std::find(list.begin(), list.end(), accel) == list.end()) list.push_back(accel);
        }
      }
      // GTK keeps an item with a submenu enabled whatever its action says, so a disabled item is shown
      // without its submenu.
      if (item.submenu && !disabled) {
        GMenu* sub = buildMenu(*item.submenu);
        g_menu_item_set_submenu(entry, G_MENU_MODEL(sub));
        g_object_unref(sub);
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
    }
    closeSection();
    g_object_unref(section);
  }

  // For the display tests: "menu recentProjects: ~/a | ~/b | - | Clear Menu" (" (disabled)" after an item
  // that cannot be chosen).
  static void traceMenuChange(const std::string& menuId, const std::vector<MenuItem>& items) {
    if (!tracing()) return;
    std::string line = "menu " + menuId + ":";
    for (size_t i = 0; i < items.size(); ++i) {
      line += i ? " | " : " ";
      if (items[i].separator) {
        line += "-";
        continue;
      }
      line += items[i].title;
      if (!items[i].enabled || !items[i].handler) line += " (disabled)";
    }
    trace(line);
  }

  // One action that stays disabled, for the items of menus that change.
  std::string sharedDisabledAction() {
    if (sharedDisabled_.empty()) sharedDisabled_ = disabledAction();
    return sharedDisabled_;
  }

  // The detailed action name for an item ("app.showHome"), registering the action the first time; empty for
  // an item that does nothing.
  std::string actionFor(const MenuItem& item, bool replace = false) {
    if (!item.enabled) return {};
    std::function<void()> run = item.handler;
    if (!run && item.standard != StandardAction::None) run = standardAction(item.standard);
    if (!run) return {};
    std::string name;
    for (char ch : item.action) {
      if (g_ascii_isalnum(ch)) name += ch;
    }
    if (name.empty()) return {};
    if (handlers_.count(name) && replace) handlers_[name] = std::move(run);
    if (!handlers_.count(name)) {
      handlers_[name] = std::move(run);
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect_data(action, "activate", G_CALLBACK(activateAction), new ActionEntry{this, name},
                            freeActionEntry, GConnectFlags(0));
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
    }
    return "app." + name;
  }

  // A new action that stays disabled, for an item that does nothing ("app.disabled1", ...).
  std::string disabledAction() {
    std::string name = "disabled" + std::to_string(++disabledActions_);
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, FALSE);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    return "app." + name;
  }

  struct ActionEntry {
    GtkApp* app;
    std::string name;
  };

  static void activateAction(GSimpleAction*, GVariant*, gpointer data) {
    auto* entry = static_cast<ActionEntry*>(data);
    // Copied: the handler may change the table.
    auto handler = entry->app->handlers_[entry->name];
    if (handler) handler();
  }

  static void freeActionEntry(gpointer data, GClosure*) { delete static_cast<ActionEntry*>(data); }

  // What the platform does for the standard commands; nothing for those without a counterpart here (hiding
  // other applications), which then show disabled.
  std::function<void()> standardAction(StandardAction what) {
    switch (what) {
      case StandardAction::Terminate:
        return [this] { terminate(); };
      case StandardAction::PerformClose:
        return [this] {
          if (GtkWindow* w = activeWindow()) gtk_window_close(w);
        };
      case StandardAction::HideApplication:
      case StandardAction::PerformMiniaturize:
        return [this] {
          if (GtkWindow* w = activeWindow()) gtk_window_iconify(w);
        };
      case StandardAction::UnhideAllApplications:
      case StandardAction::ArrangeInFront:
        return [this] {
          for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
            gtk_window_present(GTK_WINDOW(l->data));
          }
        };
      case StandardAction::PerformZoom:
        return [this] {
          GtkWindow* w = activeWindow();
          if (!w) return;
          if (gtk_window_is_maximized(w)) {
            gtk_window_unmaximize(w);
          } else {
            gtk_window_maximize(w);
          }
        };
      case StandardAction::ToggleFullScreen:
        return [this] {
          GtkWindow* w = activeWindow();
          GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
          if (!gdk) return;
          if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) {
            gtk_window_unfullscreen(w);
          } else {
            gtk_window_fullscreen(w);
          }
        };
      case StandardAction::Undo:
      case StandardAction::Redo:
      case StandardAction::Cut:
      case StandardAction::Copy:
      case StandardAction::Paste:
      case StandardAction::SelectAll:
        return [this, what] {
          GtkWindow* w = activeWindow();
          GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
          if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
            webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), editingCommand(what));
          } else if (focus && GTK_IS_ENTRY(focus)) {
            if (what == StandardAction::SelectAll) {
              gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
            } else if (const char* signal = entrySignal(what)) {
              g_signal_emit_by_name(focus, signal);
            }
          }
        };
      case StandardAction::HideOtherApplications:
      case StandardAction::None:
        return {};
    }
    return {};
  }

  GtkApplication* app_ = nullptr;
  std::weak_ptr<ApplicationDelegate> delegate_;
  std::string applicationId_;
  std::filesystem::path instanceLock_;
  std::function<void(bool)> registered_;
  bool instanceSettled_ = false;
  bool launched_ = false;
  // This start found another running app holding the instance lock: it launches nothing.
  bool declined_ = false;
  std::optional<bool> dark_;
  bool desktopDark_ = false;
  bool terminating_ = false;
  bool pending_ = false;
  std::vector<GtkWidget*> modal_;
  std::map<std::string, std::function<void()>> handlers_;
  std::map<std::string, std::vector<std::string>> accelerators_;
  std::set<std::string> granted_;
  int disabledActions_ = 0;
  std::string sharedDisabled_;
  std::map<std::string, GMenu*> dynamicMenus_;
  std::vector<std::filesystem::path> folders_;
  guint inhibitCookie_ = 0;
  GtkRecentManager* recent_ = nullptr;
  bool recentUnsaved_ = false;
  // The folders this run added to the store, oldest first.
  std::vector<std::filesystem::path> recentAddedNow_;
  static constexpr const char* recentGroup = "Brell_osk";
};

}  // namespace

void willCreateWebView() {
  webViewsCreated = true;
}

}  // namespace gtk

Application& sharedApplication() {
  static gtk::GtkApp app;
  return app;
}

}  // namespace platform
