/*
 * Runs single jobs on GTask's thread pool and longer work on a thread with its own GLib loop. A
 * job's data passes from the caller to the pool thread and back to the caller's context, with a
 * hand-over marked at each step. A shared count of unfinished work lets `waitForBackgroundJobs`
 * block until the pool is idle.
 */
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/background.h"
#include "platform/glib/thread_handover.h"

namespace platform {
namespace {

struct Job {
  std::function<void()> work;
  std::function<void()> done;
};

// Jobs whose work has not finished yet. Never destroyed: a pool thread may still be leaving `finished` while
// the process ends.
struct Running {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};
Running& running() {
  static auto* state = new Running;
  return *state;
}

}  // namespace

void runInBackground(std::function<void()> job, std::function<void()> done) {
  {
    // Counted before the task starts, so a wait that begins right after this call already sees the
    // job.
    std::lock_guard lock(running().mutex);
    ++running().count;
  }
  // The task's callback is delivered on the thread-default main context of this call.
  auto* data = new Job{std::move(job), std::move(done)};
  g_autoptr(GTask) task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* finished = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        TAKEN_OVER(finished);
        if (finished->done) finished->done();
        HANDED_OVER(finished);
      },
      nullptr);
  // The task owns the data from here and deletes it when the task itself is finalized, after the
  // callback.
  g_task_set_task_data(task, data, [](gpointer d) {
    TAKEN_OVER(d);
    delete static_cast<Job*>(d);
  });
  HANDED_OVER(data);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer taskData, GCancellable*) {
    auto* current = static_cast<Job*>(taskData);
    TAKEN_OVER(current);
    if (current->work) current->work();
    {
      // The count falls before `done` is delivered, so a wait for zero covers the work but not the
      // completions.
      std::lock_guard lock(running().mutex);
      --running().count;
      running().changed.notify_all();
    }
    // Must come before the return: from then on the other thread may run `done` and free the data.
    HANDED_OVER(current);
    g_task_return_boolean(t, TRUE);
  });
}

namespace {

class GlibLoopThread final : public LoopThread {
 public:
  GlibLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // Started last, because the new thread uses the context and the loop at once.
    thread_ = g_thread_new("brell-launch", run, this);
  }
  ~GlibLoopThread() override {
    // Posted at the same priority as other tasks, the quit runs after those already queued.
    // Calling it directly could come before the loop runs and be lost, leaving the join waiting
    // forever.
    post([loop = loop_] { g_main_loop_quit(loop); });
    g_thread_join(thread_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void post(std::function<void()> task) override {
    auto* data = new std::function<void()>(std::move(task));
    HANDED_OVER(data);
    // Called on the loop thread itself, this runs the task at once instead of queueing it.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          TAKEN_OVER(d);
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        data, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }

 private:
  static gpointer run(gpointer data) {
    auto* self = static_cast<GlibLoopThread*>(data);
    // Makes GIO calls started by a task report back to this loop.
    g_main_context_push_thread_default(self->context_);
    g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->context_);
    return nullptr;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GThread* thread_ = nullptr;
};

}  // namespace

std::unique_ptr<LoopThread> LoopThread::start() {
  return std::make_unique<GlibLoopThread>();
}

bool waitForBackgroundJobs(double seconds) {
  std::unique_lock lock(running().mutex);
  return running().changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [] { return running().count == 0; });
}

}  // namespace platform
