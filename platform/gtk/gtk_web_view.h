#pragma once
// The web view on WebKitGTK: loads, scripts, the page's requests handed to the delegate. Main thread; private
// to platform/gtk.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/ui.h"

namespace platform::gtk {

// A new web view for `options` in the default web context, transparent until its page paints. `widget` is
// not placed anywhere yet (the caller adds it to its window); `view` holds a reference to it.
struct MadeWebView {
  std::shared_ptr<WebView> view;
  GtkWidget* widget = nullptr;
};
MadeWebView makeWebView(const WebViewOptions& options);

// A script's answer as the logic sees it.
ScriptValue scriptValue(JSCValue* value);
// A script message body as the web process extension sends it (a string, a double or a boolean; anything
// else is nothing).
ScriptValue scriptValue(GVariant* value);

}  // namespace platform::gtk
