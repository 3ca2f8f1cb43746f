// The window and its label, on GTK 3.
//
// The views are stacked in a GtkOverlay: the first web view is its main child, everything added later is an
// overlay above it. A pass-through view lets every pointer event reach what lies beneath: the overlay must
// pass it through and so must the view's own GdkWindow, which exists only once the view is realized.

#include <memory>
#include <vector>

#include "platform/glib/key_file_defaults.h"
#include "platform/glib/trace.h"
#include "platform/gtk/gtk_held_widget.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/gtk_window.h"
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include "platform/window_frame.h"

namespace platform::gtk {
namespace {

std::string oneLine(std::string text) {
  for (char& ch : text) {
    if (ch == '\n') ch = '|';
  }
  return text;
}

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
    auto [view, widget] = makeWebView(options);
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
      GdkRectangle area, geometry;
      gdk_monitor_get_workarea(monitor, &area);
      gdk_monitor_get_geometry(monitor, &geometry);
      // Frames are in logical pixels (GDK_SCALE=2 doubles them on the screen); so is the area they fit into.
      platform::Rect rect = platform::logicalWorkArea(
          {area.x, area.y, area.width, area.height},
          {geometry.x, geometry.y, geometry.width, geometry.height}, gdk_monitor_get_scale_factor(monitor));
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
