#pragma once
// Who frees what GLib hands over. Private to the backend.
//
// - A value that lives in one scope: g_autofree for strings and buffers, g_autoptr(Type) for objects, errors,
//   variants, key files and the like.
// - A value kept in a member, or handed across calls: the unique_ptr aliases below.
// - A callable handed to a C API as its user data: `box`. The box's destroy function frees it; a callback
// that
//   runs exactly once and has no destroy function (GAsyncReadyCallback) takes it back with `take`.

#include <glib-object.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace platform::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// An attached source that its owner removes: dropping it detaches the source and frees it.
struct GSourceDrop {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDrop>;

// A callable of type F on the heap, for a C API's user data.
template <typename F>
struct Box {
  gpointer data;

  static F& of(gpointer data) { return *static_cast<F*>(data); }
  static std::unique_ptr<F> take(gpointer data) { return std::unique_ptr<F>(static_cast<F*>(data)); }
  static void destroy(gpointer data) { delete static_cast<F*>(data); }
  // The destroy function of a signal handler's data (g_signal_connect_data).
  static void closureDestroy(gpointer data, GClosure*) { destroy(data); }
};

template <typename F>
Box<std::decay_t<F>> box(F&& callable) {
  return {new std::decay_t<F>(std::forward<F>(callable))};
}

}  // namespace platform::gtk
