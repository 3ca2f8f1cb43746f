// The web view on WebKitGTK. Web views are transparent until their page paints (background colour with
// alpha 0).

#include <memory>
#include <utility>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/trace.h"
#include "platform/gtk/gtk_compat.h"
#include "platform/gtk/gtk_downloads.h"
#include "platform/gtk/gtk_held_widget.h"
#include "platform/gtk/gtk_paint_wait.h"
#include "platform/gtk/gtk_sandbox.h"
#include "platform/gtk/gtk_web_extension.h"
#include "platform/gtk/gtk_web_view.h"

namespace platform::gtk {

ScriptValue scriptValue(JSCValue* value) {
  if (!value) return std::monostate{};
  if (jsc_value_is_string(value)) {
    g_autofree gchar* text = jsc_value_to_string(value);
    return std::string(text ? text : "");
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
    g_autoptr(GDir) dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    while (const gchar* name = g_dir_read_name(dir)) {
      if (g_str_has_prefix(name, "renderD")) return true;
    }
    return false;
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

// The answer of the web process extension to a script message: (v), the answer as a script message body.
void answeredByPage(GObject* source, GAsyncResult* result, gpointer data) {
  auto completion = Box<ScriptCompletion>::take(data);
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  ScriptValue answer;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(v)"))) {
    g_autoptr(GVariant) value = g_variant_get_child_value(parameters, 0);
    g_autoptr(GVariant) inner = g_variant_get_variant(value);
    answer = scriptValue(inner);
  }
  (*completion)(answer);
}

// Through the web process extension, which answers with a GVariant: WebKit's own evaluation hands the answer
// over as a JavaScript value, and the engine that this makes start in the app's process holds the main loop
// for a good part of a second the first time (and again after each idle second).
void answerFromPage(WebKitWebView* view, WebKitUserMessage* message, ScriptCompletion done) {
  webkit_web_view_send_message_to_page(view, message, nullptr, answeredByPage, box(std::move(done)).data);
}

// The end of a script run: `finish` takes the answer from WebKit, and the boxed completion runs once with it
// and is freed.
template <JSCValue* (*finish)(WebKitWebView*, GAsyncResult*, GError**)>
void scriptFinished(GObject* source, GAsyncResult* result, gpointer data) {
  auto completion = Box<ScriptCompletion>::take(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = finish(WEBKIT_WEB_VIEW(source), result, &error);
  (*completion)(scriptValue(value));
}

class GtkWebView final : public WebView, public DownloadingView {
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
    watchDownloads(view, this);
    handlerName_ = options.scriptMessageHandler;
  }

  ~GtkWebView() override {
    if (GtkWidget* widget = view_.get()) {
      g_signal_handlers_disconnect_by_data(widget, this);
      forgetDownloads(WEBKIT_WEB_VIEW(widget), this);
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
    g_autofree gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      loading_ = uri;
      webkit_web_view_load_uri(view, uri);
    }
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
    // The task keeps the view alive until the answer arrives.
    evaluateJavaScript(view, script.c_str(), scriptFinished<evaluateJavaScriptFinish>,
                       box(std::move(done)).data);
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
        scriptFinished<webkit_web_view_call_async_javascript_function_finish>, box(std::move(done)).data);
  }

  void setHidden(bool hidden) override {
    if (GtkWidget* widget = view_.get()) gtk_widget_set_visible(widget, !hidden);
    trace(name_ + (hidden ? " hidden" : " shown"));
  }

  void remove() override {
    GtkWidget* widget = view_.get();
    if (!widget) return;
    g_signal_handlers_disconnect_by_data(widget, this);
    forgetDownloads(WEBKIT_WEB_VIEW(widget), this);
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
    waitForPaint(view, std::move(done), name_);
  }

  const std::string& downloadName() const override { return name_; }
  bool mayDownload(const std::string& url) override {
    auto delegate = delegate_.lock();
    return delegate && delegate->webViewShouldDownload(*this, url);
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
    g_autoptr(GVariant) body = nullptr;
    g_variant_get(parameters, "(&s&sv)", &handler, &origin, &body);
    ScriptMessage received{handler, scriptValue(body), origin};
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

}  // namespace

MadeWebView makeWebView(const WebViewOptions& options) {
  willCreateWebView();
  if (!options.scriptMessageHandler.empty()) addScriptMessageHandler(options.scriptMessageHandler);
  g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
  for (const auto& source : options.documentStartScripts) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
  }
  // Every view lives in the one default context: a second context would cost a whole network process. The
  // ephemeral view keeps its data in memory only.
  auto* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         webkit_web_context_get_default(), "user-content-manager", manager,
                                         "is-ephemeral", options.ephemeral ? TRUE : FALSE, nullptr));
  setRenderingPolicy(WEBKIT_WEB_VIEW(widget));
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &clear);
  return {std::make_shared<GtkWebView>(WEBKIT_WEB_VIEW(widget), options), widget};
}

}  // namespace platform::gtk
