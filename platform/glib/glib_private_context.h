#pragma once
// A private main context for the blocking process calls, pushed as the calling thread's default for its
// lifetime, so that they neither need nor disturb the main loop. Private to the backend.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/glib/glib_ownership.h"

namespace platform::gtk {

class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~PrivateContext() { g_main_context_pop_thread_default(context_.get()); }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // Iterates until `done` holds or `deadline` passes; returns whether `done` held.
  template <typename Done>
  bool runUntil(Done done, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    while (!done()) {
      GSourcePtr timer;
      if (deadline) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timer.reset(g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXINT))));
        g_source_set_callback(
            timer.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer.get(), context_.get());
      }
      g_main_context_iteration(context_.get(), TRUE);
    }
    return true;
  }

 private:
  GMainContextPtr context_;
};

}  // namespace platform::gtk
