#pragma once
// Differences between the GTK 3 / WebKitGTK versions the backend builds against, kept in one place.

#include <webkit2/webkit2.h>

namespace platform::gtk {

// webkit_web_view_evaluate_javascript arrived in WebKitGTK 2.40; before it, run_javascript did the same job.
inline void evaluateJavaScript(WebKitWebView* view, const char* script, GAsyncReadyCallback callback,
                               gpointer data) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, callback, data);
#else
  webkit_web_view_run_javascript(view, script, nullptr, callback, data);
#endif
}

inline JSCValue* evaluateJavaScriptFinish(WebKitWebView* view, GAsyncResult* result, GError** error) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  return webkit_web_view_evaluate_javascript_finish(view, result, error);
#else
  g_autoptr(WebKitJavascriptResult) js = webkit_web_view_run_javascript_finish(view, result, error);
  if (!js) return nullptr;
  return JSC_VALUE(g_object_ref(webkit_javascript_result_get_js_value(js)));
#endif
}

}  // namespace platform::gtk
