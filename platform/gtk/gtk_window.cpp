// The window, its web views and its label, on GTK 3 and WebKitGTK.
//
// The views are stacked in a GtkOverlay: the first web view is its main child, everything added later is an
// overlay above it. Web views are transparent until their page paints (background colour with alpha 0). A
// pass-through view lets every pointer event reach what lies beneath: the overlay must pass it through and so
// must the view's own GdkWindow, which exists only once the view is realized.

#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_compat.h"
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include "platform/window_frame.h"

namespace platform::gtk {

ScriptValue scriptValue(JSCValue* value) {
  if (!value) return std::monostate{};
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    std::string result(text ? text : "");
    g_free(text);
    return result;
  }
  if (jsc_value_is_number(value)) return jsc_value_to_double(value);
  if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
  return std::monostate{};
}

ScriptValue scriptValue(GVariant* value) {
  if (!value) return std::monostate{};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return std::string(g_variant_get_string(value, nullptr));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    return static_cast<bool>(g_variant_get_boolean(value));
  return std::monostate{};
}

namespace {

// Whether the machine has a GPU that the web engine could composite on: a DRM render node. Looked at once.
bool hasRenderNode() {
  static const bool found = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool any = false;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (g_str_has_prefix(name, "renderD")) any = true;
    }
    g_dir_close(dir);
    return any;
  }();
  return found;
}

// Without a GPU, the engine's compositing runs on Mesa's software rasteriser: it costs memory in every web
// process and a frame of plain window before a composited page reaches the screen, and the board's pages
// need none of it. With a GPU the engine keeps its own choice.
void setRenderingPolicy(WebKitWebView* view) {
  if (hasRenderNode()) return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  static bool traced = false;
  if (!std::exchange(traced, true)) trace("hardware acceleration never: no GPU render node");
}

std::string oneLine(std::string text) {
  for (char& ch : text) {
    if (ch == '\n') ch = '|';
  }
  return text;
}

// A widget the wrapper keeps a reference to, so the pointer stays valid after GTK destroyed it.
class HeldWidget {
 public:
  explicit HeldWidget(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {
    g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<HeldWidget*>(self)->destroyed_ = true;
                     }),
                     this);
  }
  ~HeldWidget() {
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }
  HeldWidget(const HeldWidget&) = delete;
  HeldWidget& operator=(const HeldWidget&) = delete;

  // Null once the widget was destroyed.
  GtkWidget* get() const { return destroyed_ ? nullptr : widget_; }

 private:
  GtkWidget* widget_;
  bool destroyed_ = false;
};

// Waits until a web view's current content is on the display: two animation frames in the page (the second
// runs once the first frame with the content was rendered), then one draw of the view's widget, which puts
// the engine's latest frame into the window. A time limit ends the wait when the window draws nothing.
class PaintWait {
 public:
  static void start(WebKitWebView* view, std::function<void()> done, std::string name) {
    auto wait = std::shared_ptr<PaintWait>(new PaintWait(GTK_WIDGET(view), std::move(done), std::move(name)));
    wait->timeout_ =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kLimitMs, timedOut, new std::shared_ptr(wait), release);
    // Through the web process extension where there is one: the answer to WebKit's own script call would
    // start a JavaScript engine in the app's process (see `evaluate`).
    if (webExtensionLoaded()) {
      webkit_web_view_send_message_to_page(view, webkit_user_message_new(paintWaitMessageName, nullptr),
                                           nullptr, renderedInPage, new std::shared_ptr(wait));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
        -1, nullptr, "brellosk-paint", nullptr, nullptr, rendered, new std::shared_ptr(wait));
  }

  ~PaintWait() { g_object_unref(widget_); }

 private:
  static constexpr guint kLimitMs = 3000;

  PaintWait(GtkWidget* widget, std::function<void()> done, std::string name)
      : widget_(GTK_WIDGET(g_object_ref(widget))), done_(std::move(done)), name_(std::move(name)) {}

  static void release(gpointer data) { delete static_cast<std::shared_ptr<PaintWait>*>(data); }
  static std::shared_ptr<PaintWait>& of(gpointer data) {
    return *static_cast<std::shared_ptr<PaintWait>*>(data);
  }

  static void rendered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PaintWait>> held(static_cast<std::shared_ptr<PaintWait>*>(data));
    auto wait = *held;
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
      g_object_unref(value);
    }
    if (error) g_error_free(error);
    afterRender(wait);
  }

  static void renderedInPage(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PaintWait>> held(static_cast<std::shared_ptr<PaintWait>*>(data));
    if (WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
      g_object_unref(reply);
    }
    afterRender(*held);
  }

  static void afterRender(const std::shared_ptr<PaintWait>& wait) {
    if (wait->finished_) return;
    // The next draw of the widget shows the frame that the page has rendered by now.
    wait->drawn_ = g_signal_connect_data(
        wait->widget_, "draw", G_CALLBACK(drawn), new std::shared_ptr(wait),
        [](gpointer d, GClosure*) { release(d); }, G_CONNECT_AFTER);
    gtk_widget_queue_draw(wait->widget_);
  }

  static gboolean drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto wait = of(data);
    // After the draw has reached the display, not in the middle of it.
    if (wait->drawn_) {
      g_signal_handler_disconnect(wait->widget_, wait->drawn_);
      wait->drawn_ = 0;
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, finishSoon, new std::shared_ptr(wait), release);
    }
    return FALSE;
  }

  static gboolean finishSoon(gpointer data) {
    of(data)->finish("painted");
    return G_SOURCE_REMOVE;
  }

  static gboolean timedOut(gpointer data) {
    auto wait = of(data);
    wait->timeout_ = 0;
    wait->finish("not painted in time");
    return G_SOURCE_REMOVE;
  }

  void finish(const char* how) {
    if (finished_) return;
    finished_ = true;
    if (timeout_) g_source_remove(timeout_);
    timeout_ = 0;
    if (drawn_) g_signal_handler_disconnect(widget_, drawn_);
    drawn_ = 0;
    trace(name_ + " " + how);
    auto done = std::move(done_);
    done();
  }

  GtkWidget* widget_;
  std::function<void()> done_;
  std::string name_;
  guint timeout_ = 0;
  gulong drawn_ = 0;
  bool finished_ = false;
};

class GtkWebView final : public WebView {
 public:
  GtkWebView(WebKitWebView* view, const WebViewOptions& options)
      : view_(GTK_WIDGET(view)), name_(options.name), delegate_(options.delegate) {
    g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(uriChanged), this);
    // The page's own requests: navigation and new-window decisions, window-opening calls, dialogs, and the
    // script messages that the web process extension forwards with the posting frame's origin.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(createRequested), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(scriptDialog), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(userMessage), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decideResponse), this);
    g_object_set_data(G_OBJECT(view), viewKey, this);
    watchDownloads();
    handlerName_ = options.scriptMessageHandler;
  }

  ~GtkWebView() override {
    if (GtkWidget* widget = view_.get()) {
      g_signal_handlers_disconnect_by_data(widget, this);
      g_object_set_data(G_OBJECT(widget), viewKey, nullptr);
    }
  }

  std::string url() const override {
    auto* view = webView();
    const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  void load(const std::string& url, double) override {
    // WebKitGTK has no per-request time limit; the network process applies its own.
    auto* view = webView();
    if (!view) return;
    loading_ = url;
    webkit_web_view_load_uri(view, url.c_str());
  }

  void loadFile(const std::filesystem::path& file, const std::filesystem::path&) override {
    // Read access beside the file is granted to the sandbox by Application::allowWebContentToRead.
    auto* view = webView();
    if (!view) return;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      loading_ = uri;
      webkit_web_view_load_uri(view, uri);
    }
    g_free(uri);
  }

  void reload() override {
    if (auto* view = webView()) webkit_web_view_reload(view);
    trace(name_ + " reload");
  }

  void evaluate(const std::string& script, ScriptCompletion done) override {
    auto* view = webView();
    if (!view) {
      if (done) done(std::monostate{});
      return;
    }
    if (!done && webExtensionLoaded()) {
      webkit_web_view_send_message_to_page(
          view, webkit_user_message_new(evaluateMessageName, g_variant_new("(s)", script.c_str())), nullptr,
          nullptr, nullptr);
      return;
    }
    if (!done) {
      evaluateJavaScript(view, script.c_str(), nullptr, nullptr);
      return;
    }
    if (webExtensionLoaded()) {
      return answerFromPage(
          view, webkit_user_message_new(evaluateMessageName, g_variant_new("(s)", script.c_str())),
          std::move(done));
    }
    // The task keeps the view alive until the answer arrives; the completion is freed after it ran.
    evaluateJavaScript(
        view, script.c_str(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
          GError* error = nullptr;
          JSCValue* value = evaluateJavaScriptFinish(WEBKIT_WEB_VIEW(source), result, &error);
          ScriptValue answer = scriptValue(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          (*completion)(answer);
        },
        new ScriptCompletion(std::move(done)));
  }

  // Through the web process extension, which answers with a GVariant: WebKit's own evaluation hands the
  // answer over as a JavaScript value, and the engine that this makes start in the app's process holds the
  // main loop for a good part of a second the first time (and again after each idle second).
  static void answerFromPage(WebKitWebView* view, WebKitUserMessage* message, ScriptCompletion done) {
    webkit_web_view_send_message_to_page(
        view, message, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
          WebKitUserMessage* reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          ScriptValue answer;
          GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
          if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(v)"))) {
            GVariant* value = g_variant_get_child_value(parameters, 0);
            GVariant* inner = g_variant_get_variant(value);
            answer = scriptValue(inner);
            g_variant_unref(inner);
            g_variant_unref(value);
          }
          if (reply) g_object_unref(reply);
          (*completion)(answer);
        },
        new ScriptCompletion(std::move(done)));
  }

  void callAsyncJavaScript(const std::string& body, ScriptCompletion done) override {
    auto* view = webView();
    if (!view) {
      done(std::monostate{});
      return;
    }
    if (webExtensionLoaded()) {
      return answerFromPage(view,
                            webkit_user_message_new(callAsyncMessageName, g_variant_new("(s)", body.c_str())),
                            std::move(done));
    }
    // No arguments, the main frame, the page's own world.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          ScriptValue answer = scriptValue(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          (*completion)(answer);
        },
        new ScriptCompletion(std::move(done)));
  }

  void setHidden(bool hidden) override {
    if (GtkWidget* widget = view_.get()) gtk_widget_set_visible(widget, !hidden);
    trace(name_ + (hidden ? " hidden" : " shown"));
  }

  void remove() override {
    GtkWidget* widget = view_.get();
    if (!widget) return;
    g_signal_handlers_disconnect_by_data(widget, this);
    g_object_set_data(G_OBJECT(widget), viewKey, nullptr);
    // Destroying the view closes its page; the web process that served only this page ends with it.
    gtk_widget_destroy(widget);
    trace(name_ + " removed");
  }

  void focus() override {
    if (GtkWidget* widget = view_.get()) gtk_widget_grab_focus(widget);
  }

  void whenPainted(std::function<void()> done) override {
    auto* view = webView();
    if (!view) {
      done();
      return;
    }
    PaintWait::start(view, std::move(done), name_);
  }

  WebKitWebView* webView() const {
    GtkWidget* widget = view_.get();
    return widget ? WEBKIT_WEB_VIEW(widget) : nullptr;
  }

 private:
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) {
      self->failed_ = false;
      // The view's address can still be the previous page's here (WebKitGTK 2.50 reports about:blank while
      // the board page starts loading): the address being loaded is the one last given to the view or
      // allowed by its navigation decision.
      std::string loading = self->loading_.empty() ? (uri ? uri : "") : self->loading_;
      self->loading_.clear();
      trace(self->name_ + " load started " + loading);
    }
    // WebKitGTK also reports "finished" after a failed load; only a successful one counts as finished.
    if (event != WEBKIT_LOAD_FINISHED || self->failed_) return;
    trace(self->name_ + " load finished " + (uri ? uri : ""));
    if (auto delegate = self->delegate_.lock()) delegate->webViewDidFinishNavigation(*self);
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->failed_ = true;
    trace(self->name_ + " load failed " + (uri ? uri : "") + " " + (error ? error->message : ""));
    return FALSE;
  }

  static void uriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    trace(self->name_ + " uri " + (uri ? uri : ""));
  }

  static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Ended on the app's own request: nothing to recover.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    trace(self->name_ + " web process ended" +
          (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " (memory limit)" : " (crashed)"));
    if (auto delegate = self->delegate_.lock()) delegate->webViewWebContentProcessDidTerminate(*self);
  }

  // ---- downloads
  //
  // Content the view cannot show would be downloaded; a link can also ask for a download, and a page can
  // start one from a blob. Every download passes the delegate's check twice: at the response (here) and when
  // it starts (for the ones that never were a response of the view). One that passes is saved only where the
  // user chooses in a save dialog, which asks before it replaces a file.

  static constexpr const char* viewKey = "brell-osk-web-view";

  static gboolean decideResponse(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    auto* self = static_cast<GtkWebView*>(data);
    const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string url = uri ? uri : "";
    if (self->mayDownload(url)) {
      webkit_policy_decision_download(decision);
    } else {
      trace(self->name_ + " download refused " + url);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  bool mayDownload(const std::string& url) {
    auto delegate = delegate_.lock();
    return delegate && delegate->webViewShouldDownload(*this, url);
  }

  static void watchDownloads() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(downloadStarted),
                     nullptr);
  }

  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* self = view ? static_cast<GtkWebView*>(g_object_get_data(G_OBJECT(view), viewKey)) : nullptr;
    const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    std::string url = uri ? uri : "";
    if (!self || !self->mayDownload(url)) {
      trace(std::string(self ? self->name_ : "unknown") + " download refused " + url);
      // Cancelled before a destination was chosen: nothing is written.
      g_signal_connect(download, "decide-destination",
                       G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                         webkit_download_cancel(d);
                         return TRUE;
                       }),
                       nullptr);
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(chooseDestination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                       const gchar* destination = webkit_download_get_destination(d);
                       if (destination) trace(std::string("download finished ") + destination);
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                       trace(std::string("download failed ") + (error ? error->message : ""));
                     }),
                     nullptr);
  }

  static gboolean chooseDestination(WebKitDownload* download, gchar* suggested, gpointer) {
    // Only a plain name from the page: no folders, and nothing hidden.
    gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
    std::string name = base;
    g_free(base);
    while (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (name.empty() || name == "/") name = "download";

    WebKitWebView* view = webkit_download_get_web_view(download);
    GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Save File", top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "Cancel", GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    g_signal_connect(dialog, "confirm-overwrite",
                     G_CALLBACK(+[](GtkFileChooser* c, gpointer) -> GtkFileChooserConfirmation {
                       gchar* file = gtk_file_chooser_get_filename(c);
                       trace(std::string("save dialog asks to replace ") + (file ? file : ""));
                       g_free(file);
                       return GTK_FILE_CHOOSER_CONFIRMATION_CONFIRM;
                     }),
                     nullptr);
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, downloads ? downloads : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    trace("save dialog " + name);
    gchar* chosen = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_uri(chooser);
    gtk_widget_destroy(dialog);
    if (!chosen) {
      trace("download cancelled");
      webkit_download_cancel(download);
      return TRUE;
    }
    // The dialog asked before a file is replaced; WebKit on its own would refuse to write and then remove the
    // existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, chosen);
    trace(std::string("download to ") + chosen);
    g_free(chosen);
    return TRUE;
  }

  // ---- the page's requests

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    // Responses (downloads) are decided elsewhere.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto delegate = self->delegate_.lock();
    if (!delegate) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      trace(self->name_ + " new window " + url);
      webkit_policy_decision_ignore(decision);
      delegate->webViewRequestsNewWindow(*self, url);
      return TRUE;
    }
    if (url.empty() || delegate->webViewShouldNavigate(*self, url)) {
      if (!url.empty()) self->loading_ = url;
      webkit_policy_decision_use(decision);
    } else {
      trace(self->name_ + " navigation kept out " + url);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A script's window-opening call: no view is made, so the call gets no window back.
  static GtkWidget* createRequested(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string url = uri ? uri : "";
    trace(self->name_ + " new window " + url);
    self->lastWindowRequest_ = url;
    self->lastWindowRequestAt_ = g_get_monotonic_time();
    if (auto delegate = self->delegate_.lock()) delegate->webViewRequestsNewWindow(*self, url);
    return nullptr;
  }

  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    auto delegate = self->delegate_.lock();
    if (!delegate) return FALSE;
    const gchar* text = webkit_script_dialog_get_message(dialog);
    std::string message = text ? text : "";
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        delegate->webViewRunAlert(*self, message);
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, delegate->webViewRunConfirm(*self, message));
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        const gchar* preset = webkit_script_dialog_prompt_get_default_text(dialog);
        // Left unset, the page's prompt() gives null.
        if (auto answer = delegate->webViewRunPrompt(*self, message, preset ? preset : "")) {
          webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // A script message, forwarded by the web process extension with the origin of the frame that posted it.
  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), openWindowMessageName) == 0) {
      GVariant* parameters = webkit_user_message_get_parameters(message);
      if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return TRUE;
      const gchar* origin = nullptr;
      const gchar* url = nullptr;
      g_variant_get(parameters, "(&s&s)", &origin, &url);
      // After a request that WebKit let through (a click), the extension's message follows for the same
      // address: that request was answered already.
      bool answered = url == self->lastWindowRequest_ &&
                      g_get_monotonic_time() - self->lastWindowRequestAt_ < G_USEC_PER_SEC;
      self->lastWindowRequest_.clear();
      if (answered) return TRUE;
      trace(self->name_ + " scripted new window " + url + " from " + origin);
      if (auto delegate = self->delegate_.lock())
        delegate->webViewScriptRequestsNewWindow(*self, url, origin);
      return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), scriptMessageName) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return TRUE;
    const gchar* handler = nullptr;
    const gchar* origin = nullptr;
    GVariant* body = nullptr;
    g_variant_get(parameters, "(&s&sv)", &handler, &origin, &body);
    ScriptMessage received{handler, scriptValue(body), origin};
    g_variant_unref(body);
    trace(self->name_ + " script message " + received.handler + " from " + received.origin);
    if (self->handlerName_.empty() || received.handler != self->handlerName_) return TRUE;
    if (auto delegate = self->delegate_.lock()) delegate->webViewDidReceiveScriptMessage(*self, received);
    return TRUE;
  }

  HeldWidget view_;
  std::string name_;
  std::weak_ptr<WebViewDelegate> delegate_;
  std::string handlerName_;
  // The address of the last new-window request that WebKit passed on, and when (for the extension's message
  // that follows it).
  std::string lastWindowRequest_;
  gint64 lastWindowRequestAt_ = 0;
  // The address of the load about to start, from `load` or the last navigation the view allowed.
  std::string loading_;
  bool failed_ = false;
};

class GtkLabelView final : public Label {
 public:
  explicit GtkLabelView(GtkWidget* label) : label_(label) {}

  void setText(const std::string& text) override {
    if (GtkWidget* widget = label_.get()) gtk_label_set_text(GTK_LABEL(widget), text.c_str());
    trace("label text " + oneLine(text));
  }
  std::string text() const override {
    GtkWidget* widget = label_.get();
    return widget ? gtk_label_get_text(GTK_LABEL(widget)) : "";
  }
  void setHidden(bool hidden) override {
    if (GtkWidget* widget = label_.get()) gtk_widget_set_visible(widget, !hidden);
    trace(std::string("label ") + (hidden ? "hidden" : "shown"));
  }
  bool hidden() const override {
    GtkWidget* widget = label_.get();
    return !widget || !gtk_widget_get_visible(widget);
  }

 private:
  HeldWidget label_;
};

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkApplication* app, const WindowOptions& options, std::function<void()> closeRequested)
      : window_(gtk_application_window_new(app)),
        frameName_(options.frameName),
        firstWidth_(options.width),
        firstHeight_(options.height),
        closeRequested_(std::move(closeRequested)) {
    auto* window = GTK_WINDOW(window_.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(deleteRequested), this);
    gtk_window_set_title(window, options.title.c_str());

    overlay_ = gtk_overlay_new();
    gtk_widget_set_size_request(overlay_, options.minWidth, options.minHeight);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(placeLabel), this);
    gtk_container_add(GTK_CONTAINER(window), overlay_);
    gtk_widget_show(overlay_);

    restoreFrame(options);
    if (!frameName_.empty()) {
      g_signal_connect(window, "configure-event", G_CALLBACK(configured), this);
      g_signal_connect(window, "window-state-event", G_CALLBACK(stateChanged), this);
    }
  }

  ~GtkMainWindow() override {
    // A change that has not settled yet is still remembered.
    if (saveTimer_) {
      g_source_remove(saveTimer_);
      saveFrame(this);
    }
    if (GtkWidget* window = window_.get()) {
      g_signal_handlers_disconnect_by_data(window, this);
      g_signal_handlers_disconnect_by_data(overlay_, this);
    }
  }

  void setTitle(const std::string& title) override {
    if (GtkWidget* window = window_.get()) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    trace("title " + title);
  }
  std::string title() const override {
    GtkWidget* window = window_.get();
    const gchar* title = window ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
    return title ? title : "";
  }

  std::shared_ptr<WebView> addWebView(const WebViewOptions& options) override {
    willCreateWebView();
    if (!options.scriptMessageHandler.empty()) addScriptMessageHandler(options.scriptMessageHandler);
    auto* manager = webkit_user_content_manager_new();
    for (const auto& source : options.documentStartScripts) {
      auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    }
    // Every view lives in the one default context: a second context would cost a whole network process. The
    // ephemeral view keeps its data in memory only.
    auto* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                           webkit_web_context_get_default(), "user-content-manager", manager,
                                           "is-ephemeral", options.ephemeral ? TRUE : FALSE, nullptr));
    g_object_unref(manager);
    setRenderingPolicy(WEBKIT_WEB_VIEW(widget));
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &clear);

    auto view = std::make_shared<GtkWebView>(WEBKIT_WEB_VIEW(widget), options);
    if (!hasMainChild_) {
      gtk_container_add(GTK_CONTAINER(overlay_), widget);
      hasMainChild_ = true;
    } else {
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), widget);
    }
    if (options.passThrough) {
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), widget, TRUE);
      gtk_widget_set_can_focus(widget, FALSE);
      g_signal_connect(widget, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         gdk_window_set_pass_through(gtk_widget_get_window(w), TRUE);
                       }),
                       nullptr);
    }
    gtk_widget_show(widget);
    return view;
  }

  std::shared_ptr<Label> addLabel(const std::string& text, int sideMargin) override {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    // The theme's secondary text colour.
    gtk_style_context_add_class(gtk_widget_get_style_context(label), GTK_STYLE_CLASS_DIM_LABEL);
    labelMargin_ = sideMargin;
    label_ = label;
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), label);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), label, TRUE);
    gtk_widget_show(label);
    return std::make_shared<GtkLabelView>(label);
  }

  void present(WebView* firstResponder) override {
    GtkWidget* window = window_.get();
    if (!window) return;
    gtk_widget_show(window);
    if (firstResponder) firstResponder->focus();
    gtk_window_present(GTK_WINDOW(window));
  }

  void close() override {
    if (GtkWidget* window = window_.get()) gtk_window_close(GTK_WINDOW(window));
  }
  void minimize() override {
    if (GtkWidget* window = window_.get()) gtk_window_iconify(GTK_WINDOW(window));
  }
  void toggleZoom() override {
    GtkWidget* window = window_.get();
    if (!window) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }
  void toggleFullScreen() override {
    GtkWidget* window = window_.get();
    if (!window) return;
    GdkWindow* gdk = gtk_widget_get_window(window);
    bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    if (full) {
      gtk_window_unfullscreen(GTK_WINDOW(window));
    } else {
      gtk_window_fullscreen(GTK_WINDOW(window));
    }
  }

 private:
  // Keeps the label centred and no wider than the overlay less its side margins, with the height its wrapped
  // text needs at that width.
  static gboolean placeLabel(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* where, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (child != self->label_) return FALSE;
    int available = gtk_widget_get_allocated_width(GTK_WIDGET(overlay)) - 2 * self->labelMargin_;
    int overlayHeight = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(child, &minimum, &natural);
    int width = std::max(1, std::min(natural, available));
    int height = 0, naturalHeight = 0;
    gtk_widget_get_preferred_height_for_width(child, width, &height, &naturalHeight);
    height = std::min(naturalHeight, overlayHeight);
    where->width = width;
    where->height = height;
    where->x = (gtk_widget_get_allocated_width(GTK_WIDGET(overlay)) - width) / 2;
    where->y = (overlayHeight - height) / 2;
    return TRUE;
  }

  // The usable part of each monitor, the primary first.
  static std::vector<platform::Rect> workAreas() {
    std::vector<platform::Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      platform::Rect rect{area.x, area.y, area.width, area.height};
      if (monitor == primary) {
        areas.insert(areas.begin(), rect);
      } else {
        areas.push_back(rect);
      }
    }
    return areas;
  }

  // Under Wayland the compositor places windows: a client can neither read nor set its position.
  static bool placesItsOwnWindow() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
    return true;
  }

  static std::string describe(const KeyFileDefaults::Frame& frame) {
    std::string text = std::to_string(frame.width) + "x" + std::to_string(frame.height);
    if (frame.hasPosition) text += " at " + std::to_string(frame.x) + "," + std::to_string(frame.y);
    if (frame.maximized) text += " maximized";
    return text;
  }

  // The remembered frame, or the first size centred. The size is the window's normal size, set before the
  // window is shown; a maximized window is asked to maximize on top of it, so the compositor never gets a
  // size together with the maximized state. The position is restored only where the app places its window.
  void restoreFrame(const WindowOptions& options) {
    auto* window = GTK_WINDOW(window_.get());
    bool placing = placesItsOwnWindow();
    std::optional<KeyFileDefaults::Frame> frame;
    if (!frameName_.empty()) frame = keyFileDefaults().frame(frameName_);
    if (!frame) {
      gtk_window_set_default_size(window, options.width, options.height);
      if (placing) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      trace("frame first " + std::to_string(options.width) + "x" + std::to_string(options.height) +
            (placing ? " centred" : ""));
      return;
    }
    // A frame from a monitor that is gone, or larger than the screen, reopens on a visible monitor, and is
    // remembered that way. Without a position of its own only the size is fitted (to the primary monitor).
    auto areas = workAreas();
    bool positioned = placing && frame->hasPosition;
    platform::Rect stored{frame->x, frame->y, frame->width, frame->height};
    if (!positioned && !areas.empty()) {
      stored.x = areas.front().x;
      stored.y = areas.front().y;
    }
    auto fitted = fitOnScreen(stored, areas, options.minWidth, options.minHeight);
    if (!(fitted == stored)) {
      frame->width = fitted.width;
      frame->height = fitted.height;
      if (positioned) {
        frame->x = fitted.x;
        frame->y = fitted.y;
      }
      KeyFileDefaults::Frame remembered = *frame;
      remembered.hasPosition = positioned;
      keyFileDefaults().setFrame(frameName_, remembered);
      trace("frame fitted " + std::to_string(fitted.x) + "," + std::to_string(fitted.y) + " " +
            std::to_string(fitted.width) + "x" + std::to_string(fitted.height));
    }
    gtk_window_set_default_size(window, std::max(frame->width, options.minWidth),
                                std::max(frame->height, options.minHeight));
    if (positioned) {
      gtk_window_move(window, frame->x, frame->y);
    } else if (placing) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (frame->maximized) gtk_window_maximize(window);
    KeyFileDefaults::Frame shown = *frame;
    shown.hasPosition = positioned;
    trace("frame restored " + describe(shown));
  }

  // Moves and resizes are saved a moment after they settle.
  static gboolean configured(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkMainWindow*>(data)->saveSoon();
    return FALSE;
  }

  static gboolean stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto state = event->new_window_state;
    std::string text;
    if (state & GDK_WINDOW_STATE_MAXIMIZED) text += " maximized";
    if (state & GDK_WINDOW_STATE_FULLSCREEN) text += " fullscreen";
    if (state & GDK_WINDOW_STATE_TILED) text += " tiled";
    trace("window state" + (text.empty() ? std::string(" normal") : text));
    static_cast<GtkMainWindow*>(data)->saveSoon();
    return FALSE;
  }

  void saveSoon() {
    if (saveTimer_) g_source_remove(saveTimer_);
    saveTimer_ = g_timeout_add(300, saveFrame, this);
  }

  static gboolean saveFrame(gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    self->saveTimer_ = 0;
    GtkWidget* widget = self->window_.get();
    if (!widget || !gtk_widget_get_visible(widget)) return G_SOURCE_REMOVE;
    auto* window = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    // Full screen is not remembered: the window reopens as it was before.
    if (state & GDK_WINDOW_STATE_FULLSCREEN) return G_SOURCE_REMOVE;
    auto stored = keyFileDefaults().frame(self->frameName_);
    KeyFileDefaults::Frame frame;
    if (stored) {
      frame = *stored;
    } else {
      frame.width = self->firstWidth_;
      frame.height = self->firstHeight_;
    }
    frame.hasPosition = false;
    frame.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    // A maximized window, or one that the compositor tiles, keeps the normal frame it had before: its size
    // now is the screen's, not the user's.
    if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_TILED))) {
      gtk_window_get_size(window, &frame.width, &frame.height);
      if (placesItsOwnWindow()) {
        gtk_window_get_position(window, &frame.x, &frame.y);
        frame.hasPosition = true;
      }
    }
    bool same = stored && stored->width == frame.width && stored->height == frame.height &&
                stored->maximized == frame.maximized &&
                (!frame.hasPosition || (stored->hasPosition && stored->x == frame.x && stored->y == frame.y));
    if (!same) {
      keyFileDefaults().setFrame(self->frameName_, frame);
      trace("frame saved " + describe(frame));
    }
    return G_SOURCE_REMOVE;
  }

  // The window is not destroyed here: the application hides it and decides about quitting.
  static gboolean deleteRequested(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->saveTimer_) {
      g_source_remove(self->saveTimer_);
      saveFrame(self);
    }
    if (self->closeRequested_) self->closeRequested_();
    return TRUE;
  }

  HeldWidget window_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* label_ = nullptr;
  int labelMargin_ = 0;
  bool hasMainChild_ = false;
  std::string frameName_;
  int firstWidth_ = 0, firstHeight_ = 0;
  std::function<void()> closeRequested_;
  guint saveTimer_ = 0;
};

}  // namespace

std::unique_ptr<Window> makeWindow(GtkApplication* app, const WindowOptions& options,
                                   std::function<void()> closeRequested) {
  return std::make_unique<GtkMainWindow>(app, options, std::move(closeRequested));
}

}  // namespace platform::gtk
