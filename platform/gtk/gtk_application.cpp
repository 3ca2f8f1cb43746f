// The application object on GTK 3: a GtkApplication, unique per bundle identifier on the session bus, SIGTERM
// through the GLib main loop, and the launch and quit sequence.

#include <glib-unix.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/application.h"
#include "platform/glib/instance_lock.h"
#include "platform/glib/key_file_defaults.h"
#include "platform/glib/trace.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_sandbox.h"
#include "platform/gtk/gtk_session.h"
#include "platform/gtk/gtk_web_extension.h"
#include "platform/gtk/gtk_window.h"

namespace platform {
namespace gtk {
namespace {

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
    // GTK 3 names a Wayland window after the program, and shells match a window to its launcher entry by
    // that name: it is the application id, as the entry's file name is. The user-visible name stays, and X11
    // keeps the class "Brell_osk" that the entry's StartupWMClass names (set in "startup", once GDK is up).
    g_set_prgname(id.c_str());
    g_set_application_name("Brell_osk");
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    session_.setApplication(app_);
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

  void whenRegistered(std::function<void()> handler) override { registered_ = std::move(handler); }

  std::optional<bool> primaryInstance() const override {
    switch (instance_.load()) {
      case Instance::Unknown:
        return std::nullopt;
      case Instance::Primary:
        return true;
      case Instance::Other:
        return false;
    }
    return std::nullopt;
  }

  void terminate() override {
    if (terminating_) return;
    // A request while one waits asks again: the delegate keeps the one that waits without a second question.
    auto delegate = delegate_.lock();
    if (!delegate || delegate->applicationShouldTerminate() == TerminateReply::Now) finish();
  }

  void terminateNow() override {
    if (!terminating_) finish();
  }

  // The delegate answers only a request that waits for it, so a yes here is the quit.
  void replyToApplicationShouldTerminate(bool quit) override {
    if (quit && !terminating_) finish();
  }

  std::unique_ptr<SignalSource> watchSignal(int signal, std::function<void()> handler) override {
    return std::make_unique<GlibSignalSource>(signal, std::move(handler));
  }

  void setMainMenu(const MenuBar& bar) override { menus().setMainMenu(bar); }

  void setMenuItems(const std::string& menuId, const std::vector<MenuItem>& items) override {
    menus().setMenuItems(menuId, items);
  }

  void setRequestHeaderForOrigin(const std::string& origin, const std::string& name,
                                 const std::string& value) override {
    gtk::setOriginHeader(origin, name, value);
  }
  void allowWebContentToRead(const std::filesystem::path& folder) override {
    gtk::allowWebContentToRead(folder);
  }

  std::unique_ptr<Window> createWindow(const WindowOptions& options) override {
    auto window = makeWindow(app_, options, [this] { windowCloseRequested(); });
    return window;
  }

  AlertAnswer runAlert(const AlertOptions& options) override {
    if (terminating_) return {};
    return dialogs_.runAlert(activeWindow(), options);
  }

  std::optional<std::filesystem::path> chooseFolder(const std::string& prompt,
                                                    const std::string& message) override {
    if (terminating_) return std::nullopt;
    return dialogs_.chooseFolder(activeWindow(), prompt, message);
  }

  bool openURL(const std::string& url) override {
    bool opened = gtk_show_uri_on_window(activeWindow(), url.c_str(), GDK_CURRENT_TIME, nullptr);
    trace("open " + url + (opened ? "" : " (failed)"));
    return opened;
  }

  void showAbout(const std::string& name, const std::string& version) override {
    dialogs_.showAbout(activeWindow(), name, version);
  }

  void showFolder(const std::filesystem::path& folder, std::function<void(bool)> done) override {
    g_autofree gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
    if (!uri || !bus) {
      done(uri && showFolderWithDefault(uri));
      return;
    }
    struct Request {
      GtkApp* app;
      std::string uri;
      std::function<void(bool)> done;
    };
    const gchar* uris[] = {uri, nullptr};
    // The file manager may be started for this (it is activatable on the bus); a slow start is waited for.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          g_autoptr(GVariant) reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply) trace("show folder " + request->uri + " (file manager)");
          request->done(reply || request->app->showFolderWithDefault(request->uri));
        },
        new Request{this, uri, std::move(done)});
  }

  bool setIcon(const std::filesystem::path& image) override {
    // Found in the icon theme where the launcher entry put it, when the image cannot be read here (no SVG
    // loader for GdkPixbuf).
    gtk_window_set_default_icon_name(g_get_prgname());
    GList* icons = nullptr;
    for (int size : {128, 48, 32}) {
      g_autoptr(GError) error = nullptr;
      GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(image.c_str(), size, size, &error);
      if (!icon) {
        trace("icon unreadable " + image.string());
        g_list_free_full(icons, g_object_unref);
        return false;
      }
      icons = g_list_append(icons, icon);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    trace("icon " + image.filename().string());
    return true;
  }

  Defaults& defaults() override { return keyFileDefaults(); }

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

  bool isActive() const override {
    if (!app_) return false;
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
      if (gtk_window_is_active(GTK_WINDOW(l->data))) return true;
    }
    return false;
  }

  DesktopSession& desktopSession() override { return session_; }

 private:
  // The default handler of folders, unless it is this app: with its entry indexed for folders and no other
  // default on the desktop, GIO picks the app itself, which would open its own folder as a project.
  bool showFolderWithDefault(const std::string& uri) {
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_type("inode/directory", FALSE);
    std::string self = std::string(g_get_prgname()) + ".desktop";
    const char* id = handler ? g_app_info_get_id(handler) : nullptr;
    if (!handler || g_strcmp0(id, self.c_str()) == 0) {
      trace("show folder " + uri + " (no handler" + (handler ? " but this app)" : ")"));
      return false;
    }
    GList uris = {const_cast<gchar*>(uri.c_str()), nullptr, nullptr};
    g_autoptr(GError) error = nullptr;
    bool launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
    trace("show folder " + uri + " (" + (id ? id : "handler") + (launched ? ")" : ", failed)"));
    return launched;
  }

  // The bus has settled whether this start runs or hands its activation to a running one; the instance lock
  // settles it where the bus cannot (no bus, another bus). Both are known here, before GTK loads.
  static void registered(GApplication* application, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!g_application_get_is_registered(application) || self->instance_ != Instance::Unknown) return;
    bool primary = !g_application_get_is_remote(application);
    // A later start raises the running window and ends before it launches anything.
    if (primary && !self->instanceLock_.empty() && !self->claimInstance()) primary = false;
    self->instance_ = primary ? Instance::Primary : Instance::Other;
    if (auto handler = std::move(self->registered_)) {
      self->registered_ = nullptr;
      handler();
    }
  }

  static void startup(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    gdk_set_program_class("Brell_osk");
    // Read before the app sets the dark variant itself; followed while the app runs.
    self->session_.followAppearance(g_application_get_dbus_connection(application), [self](bool dark) {
      if (auto delegate = self->delegate_.lock()) delegate->applicationDesktopAppearanceChanged(dark);
    });
    trace(std::string("desktop prefers ") + (self->session_.prefersDark() ? "dark" : "light"));
    // Before any web view exists: the web processes run in the bubblewrap sandbox, unless it cannot run
    // here, which makes WebKit abort the app.
    auto off = enableWebSandbox(application);
    if (off) {
      trace("sandbox off");
      if (auto delegate = self->delegate_.lock()) delegate->applicationLog(*off);
    } else {
      trace("sandbox on");
    }
    loadWebExtension();
  }

  static void activate(GApplication* application, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->launched_) {
      self->raiseWindows("opened again: the running window was raised");
      return;
    }
    self->launched_ = true;
    // The session bus keeps starts apart only where there is one (and only on the same bus): the lock, taken
    // at registration, keeps them apart everywhere. (A start that the bus sent to the running app is never
    // activated here.)
    if (self->instance_ == Instance::Other) return;
    // A click on the app's notification.
    g_autoptr(GSimpleAction) show = g_simple_action_new("showWindow", nullptr);
    g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                       static_cast<GtkApp*>(app)->raiseWindows("notification clicked: the window was raised");
                     }),
                     self);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show));
    // The app lives until it terminates, with or without a window.
    g_application_hold(application);
    if (auto delegate = self->delegate_.lock()) delegate->applicationDidFinishLaunching();
    g_idle_add(watchMenuBarSoon, self);
    if (tracing()) g_idle_add(traceMenuBarSoon, self);
  }

  // Folders from the command line of this start or of a later one.
  static void open(GApplication* application, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::vector<std::filesystem::path> folders;
    std::string line = "open folders";
    for (gint i = 0; i < count; ++i) {
      // Only folders of this machine: a remote location has no path for the board.
      g_autofree gchar* path = g_file_get_path(files[i]);
      if (path) {
        folders.emplace_back(path);
        line += std::string(" ") + path;
      }
    }
    if (!self->launched_) {
      activate(application, data);
    } else {
      self->raiseWindows("opened again with a folder: the running window was raised");
    }
    trace(line);
    if (self->terminating_ || self->instance_ == Instance::Other) return;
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

  GtkMenus& menus() {
    if (!menus_) menus_ = std::make_unique<GtkMenus>(app_, [this] { terminate(); });
    return *menus_;
  }

  // The menu bar exists once the window shows it: from then on the delegate hears when a menu opens.
  static gboolean watchMenuBarSoon(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    for (GList* l = gtk_application_get_windows(self->app_); l; l = l->next) {
      watchMenuBarOpening(
          GTK_WINDOW(l->data),
          +[](GtkMenuItem*, gpointer app) {
            if (auto delegate = static_cast<GtkApp*>(app)->delegate_.lock())
              delegate->applicationMenuWillOpen();
          },
          self);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean traceMenuBarSoon(gpointer data) {
    traceMenuBar(static_cast<GtkApp*>(data)->activeWindow());
    return G_SOURCE_REMOVE;
  }

  void finish() {
    terminating_ = true;
    // Dialogs still open (a question that SIGTERM overtook, a page's dialog) end as if cancelled; their
    // nested loops return once this quit has run.
    dialogs_.cancelAll();
    // The quit is settled: the window goes at once, not after the board has stopped and the update step ran.
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
    // The recent-files store writes a change a moment later; at quit it writes now.
    session_.saveRecentFoldersNow();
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
        if (delegate && !claim.reason.empty()) delegate->applicationLog("single instance: " + claim.reason);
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

  GtkWindow* activeWindow() const { return app_ ? gtk_application_get_active_window(app_) : nullptr; }

  GtkApplication* app_ = nullptr;
  std::weak_ptr<ApplicationDelegate> delegate_;
  std::string applicationId_;
  std::filesystem::path instanceLock_;
  std::function<void()> registered_;
  // Whether this start is the one instance: settled once at registration (Other also when another running
  // app holds the instance lock: this start launches nothing). Read by the launch thread too.
  enum class Instance { Unknown, Primary, Other };
  std::atomic<Instance> instance_ = Instance::Unknown;
  bool launched_ = false;
  std::optional<bool> dark_;
  // The quit is settled: `finish` has begun.
  bool terminating_ = false;
  GtkDialogs dialogs_;
  std::unique_ptr<GtkMenus> menus_;
  std::vector<std::filesystem::path> folders_;
  GtkSession session_{[this] {
    if (auto delegate = delegate_.lock()) delegate->applicationRecentFoldersChanged();
  }};
};

}  // namespace
}  // namespace gtk

Application& sharedApplication() {
  static gtk::GtkApp app;
  return app;
}

}  // namespace platform
