#include "tests/support/main_loop.h"

#include <glib.h>

namespace testing_support {

bool runMainLoopUntil(const std::function<bool()>& done, double seconds) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() >= end) return false;
    // Wake at least every 10 ms so the limit is honoured even when nothing is posted.
    guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* s = g_main_context_find_source_by_id(nullptr, wake)) g_source_destroy(s);
  }
  return true;
}

}  // namespace testing_support
