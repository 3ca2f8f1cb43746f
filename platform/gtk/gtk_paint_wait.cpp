#include <memory>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/trace.h"
#include "platform/gtk/gtk_paint_wait.h"
#include "platform/gtk/gtk_web_extension.h"

namespace platform::gtk {
namespace {

// Waits until a web view's current content is on the display: two animation frames in the page (the second
// runs once the first frame with the content was rendered), then one draw of the view's widget, which puts
// the engine's latest frame into the window. A time limit ends the wait when the window draws nothing.
class PaintWait {
 public:
  static void start(WebKitWebView* view, std::function<void()> done, std::string name) {
    auto wait = std::shared_ptr<PaintWait>(new PaintWait(GTK_WIDGET(view), std::move(done), std::move(name)));
    auto held = box(wait);
    wait->timeout_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kLimitMs, timedOut, held.data, held.destroy);
    // Through the web process extension where there is one: the answer to WebKit's own script call would
    // start a JavaScript engine in the app's process.
    if (webExtensionLoaded()) {
      webkit_web_view_send_message_to_page(view, webkit_user_message_new(paintWaitMessageName, nullptr),
                                           nullptr, renderedInPage, box(wait).data);
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;",
        -1, nullptr, "brellosk-paint", nullptr, nullptr, rendered, box(wait).data);
  }

 private:
  static constexpr guint kLimitMs = 3000;

  PaintWait(GtkWidget* widget, std::function<void()> done, std::string name)
      : widget_(GTK_WIDGET(g_object_ref(widget))), done_(std::move(done)), name_(std::move(name)) {}

  using Held = Box<std::shared_ptr<PaintWait>>;

  static void rendered(GObject* source, GAsyncResult* result, gpointer data) {
    auto wait = *Held::take(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    afterRender(wait);
  }

  static void renderedInPage(GObject* source, GAsyncResult* result, gpointer data) {
    auto wait = *Held::take(data);
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    afterRender(wait);
  }

  static void afterRender(const std::shared_ptr<PaintWait>& wait) {
    if (wait->finished_) return;
    // The next draw of the widget shows the frame that the page has rendered by now.
    auto held = box(wait);
    wait->drawn_ = g_signal_connect_data(wait->widget(), "draw", G_CALLBACK(drawn), held.data,
                                         held.closureDestroy, G_CONNECT_AFTER);
    gtk_widget_queue_draw(wait->widget());
  }

  static gboolean drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto wait = Held::of(data);
    // After the draw has reached the display, not in the middle of it.
    if (wait->drawn_) {
      g_signal_handler_disconnect(wait->widget(), wait->drawn_);
      wait->drawn_ = 0;
      auto held = box(wait);
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, finishSoon, held.data, held.destroy);
    }
    return FALSE;
  }

  static gboolean finishSoon(gpointer data) {
    Held::of(data)->finish("painted");
    return G_SOURCE_REMOVE;
  }

  static gboolean timedOut(gpointer data) {
    auto wait = Held::of(data);
    wait->timeout_ = 0;
    wait->finish("not painted in time");
    return G_SOURCE_REMOVE;
  }

  void finish(const char* how) {
    if (finished_) return;
    finished_ = true;
    if (timeout_) g_source_remove(timeout_);
    timeout_ = 0;
    if (drawn_) g_signal_handler_disconnect(widget(), drawn_);
    drawn_ = 0;
    trace(name_ + " " + how);
    auto done = std::move(done_);
    done();
  }

  GtkWidget* widget() const { return widget_.get(); }

  GObjectPtr<GtkWidget> widget_;
  std::function<void()> done_;
  std::string name_;
  guint timeout_ = 0;
  gulong drawn_ = 0;
  bool finished_ = false;
};

}  // namespace

void waitForPaint(WebKitWebView* view, std::function<void()> done, std::string name) {
  PaintWait::start(view, std::move(done), std::move(name));
}

}  // namespace platform::gtk
