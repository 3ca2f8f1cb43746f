#include "tests/support/child_process.h"

#include <gio/gio.h>

#include <chrono>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_process.h"
#include "platform/glib/glib_spawn.h"

namespace testing_support {

int waitForExit(platform::Process& process) {
  process.waitUntil(std::chrono::steady_clock::time_point::max());
  return terminationStatus(process).value_or(-1);
}

std::optional<int> terminationStatus(const platform::Process& process) {
  if (process.running()) return std::nullopt;
  GSubprocess* child = process.impl().process.get();
  // Returns at once for an ended child; it also takes GLib's lock, so the status is read after it was
  // written.
  g_subprocess_wait(child, nullptr, nullptr);
  return platform::gtk::statusOf(child);
}

std::string readOutput(platform::Process& process) {
  auto& impl = process.impl();
  if (impl.outputEnded || !impl.output()) return impl.buffer;
  platform::gtk::PrivateContext context;
  // A silent pipe wakes nobody: the tick lets the second of silence be noticed.
  platform::gtk::GSourcePtr tick(g_timeout_source_new(platform::gtk::kSettleMs / 10));
  g_source_set_callback(
      tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick.get(), g_main_context_get_thread_default());
  impl.drainUntil(
      context,
      [&](const platform::gtk::PipeReader& reader) {
        if (reader.ended) return true;
        // Once the child is gone, a second of silence ends the read (a grandchild may hold the pipe).
        return !process.running() &&
               g_get_monotonic_time() - reader.lastData >= gint64(platform::gtk::kSettleMs) * 1000;
      },
      std::nullopt);
  return impl.buffer;
}

}  // namespace testing_support
