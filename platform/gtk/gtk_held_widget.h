#pragma once
// A widget the wrapper keeps a reference to, so the pointer stays valid after GTK destroyed it. Main thread.
// Private to platform/gtk.

#include <gtk/gtk.h>

#include "platform/glib/glib_ownership.h"

namespace platform::gtk {

class HeldWidget {
 public:
  explicit HeldWidget(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {
    g_signal_connect(widget_.get(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<HeldWidget*>(self)->destroyed_ = true;
                     }),
                     this);
  }
  ~HeldWidget() { g_signal_handlers_disconnect_by_data(widget_.get(), this); }
  HeldWidget(const HeldWidget&) = delete;
  HeldWidget& operator=(const HeldWidget&) = delete;

  // Null once the widget was destroyed.
  GtkWidget* get() const { return destroyed_ ? nullptr : widget_.get(); }

 private:
  GObjectPtr<GtkWidget> widget_;
  bool destroyed_ = false;
};

}  // namespace platform::gtk
