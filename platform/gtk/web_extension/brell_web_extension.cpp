// The web process extension: loaded by every web process of the app (from the bundle's
// Contents/Frameworks/web-extensions), it gives each document the app's script message handlers and tells
// the app which frame posted each message.
//
// For every frame whose window object is made anew (a new document), it reads the frame's security origin in
// a private script world, where page script cannot change what it reads, and defines in the page's world
// `window.webkit.messageHandlers.<name>.postMessage(body)` for each handler name the app gave at start-up.
// Each function holds the origin read when it was made. A call sends the view a user message
// ("brell-script-message", (handler, origin, body)); the body goes as a string, a double or a boolean, and as
// an empty tuple otherwise.
//
// The same frames also get a `window.open` that, after WebKit's own, sends the view the address it was asked
// for with the frame's origin ("brell-open-window", (origin, url)). WebKit refuses a call outside a user's
// click (after a timer or a fetch) without asking the view, and never says which frame a window request
// comes from; with this message the app decides by the origin whether such a call goes to the desktop.
//
// A script whose answer the app wants comes as a user message to the page ("brell-evaluate", (script)): it
// runs in the main frame's page world, as WebKit's own evaluation would, and the answer goes back in the
// reply as the body of a script message does. The app's process then never needs a JavaScript engine of its
// own, whose first start there would hold its main loop. For the same reason a wait for the page's next
// painted frame comes as a user message ("brell-paint-wait"), answered after two animation frames, and an
// async function's body ("brell-call-async", (body)), answered once its promise has settled.
//
// One origin's requests carry a header that the app gives ("brell-origin-header", (origin, name, value), also
// part of the start-up data): the board's key goes only to the board. It is set as each request leaves
// (WebKitWebPage "send-request", also for every redirect), so no page script ever sees it, and it is taken
// off a request whose address is not exactly that origin (scheme, host and port), as a redirect elsewhere may
// be.
//
// Runs on the web process's main thread; holds no state beyond the handler names and that header.

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

#include "messages.h"

namespace {

WebKitWebExtension* extension = nullptr;
WebKitScriptWorld* originWorld = nullptr;
std::vector<std::string> handlerNames;
std::string headerOrigin;
std::string headerName;
std::string headerValue;

using platform::gtk::callAsyncMessageName;
using platform::gtk::evaluateMessageName;
using platform::gtk::openWindowMessageName;
using platform::gtk::originHeaderMessageName;
using platform::gtk::paintWaitMessageName;
using platform::gtk::scriptMessageName;

struct Handler {
  guint64 page;
  std::string name;
  std::string origin;
};

std::string frameOrigin(WebKitFrame* frame) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, originWorld);
  if (!context) return "null";
  std::string origin = "null";
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, "self.origin", -1);
  if (value && jsc_value_is_string(value)) {
    g_autofree gchar* text = jsc_value_to_string(value);
    origin = text ? text : "null";
  }
  // Nothing of the private world's evaluation may linger as an exception.
  jsc_context_clear_exception(context);
  return origin;
}

GVariant* bodyOf(JSCValue* body) {
  if (body && jsc_value_is_string(body)) {
    g_autofree gchar* text = jsc_value_to_string(body);
    return g_variant_new_string(text ? text : "");
  }
  if (body && jsc_value_is_number(body)) return g_variant_new_double(jsc_value_to_double(body));
  if (body && jsc_value_is_boolean(body)) return g_variant_new_boolean(jsc_value_to_boolean(body));
  return g_variant_new_tuple(nullptr, 0);
}

void postMessage(JSCValue* body, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, handler->page);
  if (!page) return;
  GVariant* parameters = g_variant_new("(ssv)", handler->name.c_str(), handler->origin.c_str(), bodyOf(body));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(scriptMessageName, parameters), nullptr,
                                       nullptr, nullptr);
}

void freeHandler(gpointer data) {
  delete static_cast<Handler*>(data);
}

void openWindow(const char* url, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(extension, handler->page);
  if (!page || !url) return;
  GVariant* parameters = g_variant_new("(ss)", handler->origin.c_str(), url);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(openWindowMessageName, parameters),
                                       nullptr, nullptr, nullptr);
}

// Replaces the frame's window.open with one that first asks WebKit's own and then sends the address to the
// view, resolved against the document's, as WebKit would. WebKit's own asks the view synchronously when a
// click allows it, so the view has seen that request before this message comes and knows it by its address.
constexpr const char* openWindowWrapper =
    "(function (send) {\n"
    "  var open = window.open;\n"
    "  window.open = function (url) {\n"
    "    var opened = open.apply(this, arguments);\n"
    "    if (opened) return opened;\n"
    "    var address = '';\n"
    "    try { address = new URL(url === undefined ? '' : String(url), document.baseURI).href; } catch (e) "
    "{}\n"
    "    if (address) send(address);\n"
    "    return null;\n"
    "  };\n"
    "})";

// Evaluates `script`, a function expression, and calls that function with `argument`; takes `argument` over.
// Returns whether the function was called. No exception is left behind.
bool callWith(JSCContext* context, const char* script, JSCValue* argumentTaken) {
  g_autoptr(JSCValue) argument = argumentTaken;
  g_autoptr(JSCValue) function = jsc_context_evaluate(context, script, -1);
  bool called = function && jsc_value_is_function(function);
  if (called) {
    g_autoptr(JSCValue) result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  }
  jsc_context_clear_exception(context);
  return called;
}

// The main frame's context in `world`, or null.
JSCContext* mainFrameContext(WebKitWebPage* page, WebKitScriptWorld* world) {
  // Deprecated for pages whose main frame lives in another process, which this API version never makes.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return frame ? webkit_frame_get_js_context_for_script_world(frame, world) : nullptr;
}

void wrapWindowOpen(JSCContext* context, guint64 page, const std::string& origin) {
  callWith(context, openWindowWrapper,
           jsc_value_new_function(context, nullptr, G_CALLBACK(openWindow), new Handler{page, "", origin},
                                  freeHandler, G_TYPE_NONE, 1, G_TYPE_STRING));
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (handlerNames.empty()) return;
  std::string origin = frameOrigin(frame);
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  g_autoptr(JSCValue) webkit = jsc_value_new_object(context, nullptr, nullptr);
  g_autoptr(JSCValue) handlers = jsc_value_new_object(context, nullptr, nullptr);
  for (const auto& name : handlerNames) {
    g_autoptr(JSCValue) handler = jsc_value_new_object(context, nullptr, nullptr);
    g_autoptr(JSCValue) post = jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage),
                                                      new Handler{webkit_web_page_get_id(page), name, origin},
                                                      freeHandler, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    jsc_value_object_set_property(handler, "postMessage", post);
    jsc_value_object_set_property(handlers, name.c_str(), handler);
  }
  jsc_value_object_set_property(webkit, "messageHandlers", handlers);
  jsc_value_object_set_property(global, "webkit", webkit);
  wrapWindowOpen(context, webkit_web_page_get_id(page), origin);
}

// Replies to a paint wait once the page has rendered two animation frames.
constexpr const char* paintWaitScript =
    "(function (done) { requestAnimationFrame(function () { requestAnimationFrame(function () { done(); }); "
    "}); })";

void painted(gpointer data) {
  auto* message = static_cast<WebKitUserMessage*>(data);
  webkit_user_message_send_reply(message, webkit_user_message_new(paintWaitMessageName, nullptr));
}

void waitForPaint(WebKitWebPage* page, WebKitUserMessage* message) {
  // In the private world: the page's own script cannot change what it calls.
  g_autoptr(JSCContext) context = mainFrameContext(page, originWorld);
  if (!context) {
    painted(message);
    return;
  }
  // The function keeps the message until it has replied (or the document that holds it goes, which answers
  // the view with an error).
  callWith(context, paintWaitScript,
           jsc_value_new_function(context, nullptr, G_CALLBACK(painted), g_object_ref(message),
                                  g_object_unref, G_TYPE_NONE, 0));
}

void asyncAnswered(JSCValue* value, gpointer data) {
  auto* message = static_cast<WebKitUserMessage*>(data);
  webkit_user_message_send_reply(
      message, webkit_user_message_new(callAsyncMessageName, g_variant_new("(v)", bodyOf(value))));
}

// The body of an async function, run in the main frame's page world; the reply carries what its promise
// resolved to, or nothing when it threw or was rejected.
void callAsync(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  g_autoptr(JSCContext) context = mainFrameContext(page, webkit_script_world_get_default());
  if (!context || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    asyncAnswered(nullptr, message);
    return;
  }
  const gchar* body = nullptr;
  g_variant_get(parameters, "(&s)", &body);
  std::string script = std::string("(function (done) { (async function () {\n") + body +
                       "\n})().then(function (v) { done(v); }, function () { done(undefined); }); })";
  bool called =
      callWith(context, script.c_str(),
               jsc_value_new_function(context, nullptr, G_CALLBACK(asyncAnswered), g_object_ref(message),
                                      g_object_unref, G_TYPE_NONE, 1, JSC_TYPE_VALUE));
  if (!called) asyncAnswered(nullptr, message);  // the body did not compile
}

gboolean pageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), paintWaitMessageName) == 0) {
    waitForPaint(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), callAsyncMessageName) == 0) {
    callAsync(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), evaluateMessageName) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GVariant* answer = nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const gchar* script = nullptr;
    g_variant_get(parameters, "(&s)", &script);
    g_autoptr(JSCContext) context = mainFrameContext(page, webkit_script_world_get_default());
    if (context) {
      g_autoptr(JSCValue) value = jsc_context_evaluate(context, script, -1);
      // A script that threw answers nothing, and leaves no exception behind for the page.
      if (!jsc_context_get_exception(context)) answer = bodyOf(value);
      jsc_context_clear_exception(context);
    }
  }
  if (!answer) answer = g_variant_new_tuple(nullptr, 0);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(evaluateMessageName, g_variant_new("(v)", answer)));
  return TRUE;
}

// "scheme://host:port" of an absolute address, the port written out also where it is the scheme's default;
// empty when the address has no host.
std::string originOf(const char* uri) {
  g_autoptr(GUri) parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed || !g_uri_get_host(parsed) || !g_uri_get_scheme(parsed)) return {};
  std::string scheme = g_uri_get_scheme(parsed);
  int port = g_uri_get_port(parsed);
  if (port < 0) port = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  if (port < 0) return {};
  return scheme + "://" + g_uri_get_host(parsed) + ":" + std::to_string(port);
}

gboolean sendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (headerName.empty()) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return FALSE;
  if (!headerOrigin.empty() && originOf(webkit_uri_request_get_uri(request)) == headerOrigin) {
    soup_message_headers_replace(headers, headerName.c_str(), headerValue.c_str());
  } else {
    soup_message_headers_remove(headers, headerName.c_str());
  }
  return FALSE;
}

void setOriginHeader(GVariant* parameters) {
  const gchar *origin = nullptr, *name = nullptr, *value = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &origin, &name, &value);
  // A header name is kept even when the origin goes: requests must still lose a header of that name.
  if (*name) headerName = name;
  headerOrigin = origin;
  headerValue = value;
}

gboolean extensionMessage(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), originHeaderMessageName) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) setOriginHeader(parameters);
  return TRUE;
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(pageMessage), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(sendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* web,
                                                                               const GVariant* data) {
  extension = web;
  auto* start = const_cast<GVariant*>(data);
  if (start && g_variant_is_of_type(start, G_VARIANT_TYPE("(assss)"))) {
    g_autoptr(GVariant) names = g_variant_get_child_value(start, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) handlerNames.emplace_back(name);
    const gchar *origin = nullptr, *headerText = nullptr, *value = nullptr;
    g_variant_get_child(start, 1, "&s", &origin);
    g_variant_get_child(start, 2, "&s", &headerText);
    g_variant_get_child(start, 3, "&s", &value);
    g_autoptr(GVariant) header = g_variant_new("(sss)", origin, headerText, value);
    g_variant_ref_sink(header);
    setOriginHeader(header);
  }
  originWorld = webkit_script_world_new_with_name("brell-osk-origin");
  g_signal_connect(web, "page-created", G_CALLBACK(pageCreated), nullptr);
  g_signal_connect(web, "user-message-received", G_CALLBACK(extensionMessage), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
