#pragma once
// A private main context for the blocking process calls, pushed as the calling thread's default for its
// lifetime, so that they neither need nor disturb the main loop. Private to platform/gtk.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform::gtk {

class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // Iterates until `done` holds or `deadline` passes; returns whether `done` held.
  template <typename Done>
  bool runUntil(Done done, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    while (!done()) {
      GSource* timer = nullptr;
      if (deadline) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXINT)));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
      }
      g_main_context_iteration(context_, TRUE);
      if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
      }
    }
    return true;
  }

 private:
  GMainContext* context_;
};

// Reads a pipe into a string on a main context, whenever it is readable, without blocking. Stopping it loses

}  // namespace platform::gtk
