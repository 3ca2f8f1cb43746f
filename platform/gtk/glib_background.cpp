/*
 * Runs a job on a GTask worker thread and then its `done` on the main context of the thread that
 * asked. The shared counter rises before the task is queued and falls once the work returns,
 * before `done` is delivered. waitForBackgroundJobs therefore waits for work, not for callbacks.
 */
#include <gio/gio.h>

#include <memory>

#include "platform/background.h"

namespace platform {
namespace {

struct Job {
  std::function<void()> work;
  std::function<void()> done;
};

// Jobs whose work has not finished yet.
GMutex runningMutex;
GCond runningChanged;
int running = 0;

}  // namespace

void runInBackground(std::function<void()> job, std::function<void()> done) {
  g_mutex_lock(&runningMutex);
  ++running;
  g_mutex_unlock(&runningMutex);
  // The task's callback is delivered on the thread-default main context of this call.
  auto* data = new Job{std::move(job), std::move(done)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* finished = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        if (finished->done) finished->done();
      },
      nullptr);
  // The task owns the job, so both functions live until the task is finalized, after `done` has
  // run.
  g_task_set_task_data(task, data, [](gpointer d) { delete static_cast<Job*>(d); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer taskData, GCancellable*) {
    auto* current = static_cast<Job*>(taskData);
    if (current->work) current->work();
    g_mutex_lock(&runningMutex);
    --running;
    g_cond_broadcast(&runningChanged);
    g_mutex_unlock(&runningMutex);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

bool waitForBackgroundJobs(double seconds) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  g_mutex_lock(&runningMutex);
  // A wake-up may be spurious or leave other jobs running, so the count is checked again; the wait
  // returns false once `end` has passed.
  while (running > 0 && g_cond_wait_until(&runningChanged, &runningMutex, end)) {
  }
  bool idle = running == 0;
  g_mutex_unlock(&runningMutex);
  return idle;
}

}  // namespace platform
