/*
 * Callables are boxed on the heap, attached to GLib's default main context as idle or timeout
 * sources, run by runCall and deleted by freeCall when GLib drops the source. One-shot and
 * repeating timers differ only in the flag that decides runCall's return value. The GLib source id
 * serves as the TimerId.
 */
#include <glib.h>

#include <memory>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/thread_handover.h"
#include "platform/main_queue.h"

namespace platform {
namespace {

struct Call {
  std::function<void()> fn;
  bool repeating = false;
};

// Calls may be posted from any thread; they run, and are freed, on the main thread.
gboolean runCall(gpointer data) {
  TAKEN_OVER(data);
  auto& call = gtk::Box<Call>::of(data);
  if (call.fn) call.fn();
  return call.repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeCall(gpointer data) {
  TAKEN_OVER(data);
  gtk::Box<Call>::destroy(data);
}

// Sources are attached to the default main context, which the GTK main loop runs.
class GlibMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    auto call = gtk::box(Call{std::move(task), false});
    // Must precede the add: the main thread may run and free the call before g_idle_add_full
    // returns.
    HANDED_OVER(call.data);
    g_idle_add_full(G_PRIORITY_DEFAULT, runCall, call.data, freeCall);
  }

  TimerId postAfter(double seconds, std::function<void()> task) override {
    return add(seconds, std::move(task), false);
  }

  TimerId every(double seconds, std::function<void()> tick) override {
    return add(seconds, std::move(tick), true);
  }

  void cancel(TimerId id) override {
    if (id == 0) return;
    // A one-shot timer that has fired is no longer found, so cancelling it late does nothing.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(id))) {
      g_source_destroy(source);
    }
  }

 private:
  static TimerId add(double seconds, std::function<void()> fn, bool repeating) {
    // Rounds to the nearest millisecond: 0.0166 s gives 17.1, cut to 17. Negative delays become 0.
    auto ms = seconds <= 0 ? 0u : static_cast<guint>(seconds * 1000.0 + 0.5);
    auto call = gtk::box(Call{std::move(fn), repeating});
    HANDED_OVER(call.data);
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runCall, call.data, freeCall);
  }
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

MainQueue& mainQueue() {
  static GlibMainQueue queue;
  return queue;
}

Clock& systemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace platform
