// The process handle on GSubprocess. GLib's worker notices each child's end (a child watch); results reach
// the main context of the thread that asked, so no thread of ours waits for a child.

#include <gio/gio.h>
#include <signal.h>

#include <memory>

#include "platform/gtk/glib_pipe_reader.h"
#include "platform/gtk/glib_private_context.h"
#include "platform/gtk/glib_spawn.h"
#include "platform/process.h"

namespace platform {

using gtk::kSettleMs;
using gtk::PipeReader;
using gtk::PrivateContext;
using gtk::spawnSubprocess;
using gtk::statusOf;

struct Process::Impl {
  GSubprocess* process = nullptr;
  pid_t pid = -1;
  std::string buffer;  // what the waits and reads have taken from the output pipe
  bool outputEnded = false;

  ~Impl() {
    if (process) g_object_unref(process);  // a child still running is reaped by GLib when it ends
  }

  GInputStream* output() const { return g_subprocess_get_stdout_pipe(process); }

  // Drains the output pipe on the private context while waiting for `done`.
  template <typename Done>
  bool drainUntil(PrivateContext& context, Done done,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    GInputStream* stream = outputEnded ? nullptr : output();
    if (!stream) {
      PipeReader none;
      none.ended = true;
      return context.runUntil([&] { return done(none); }, deadline);
    }
    auto reader = std::make_unique<PipeReader>();
    reader->stream = stream;
    reader->sink = &buffer;
    reader->start(g_main_context_get_thread_default());
    bool result = context.runUntil([&] { return done(*reader); }, deadline);
    if (reader->ended) outputEnded = true;
    reader->stop();
    return result;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

std::shared_ptr<Process> Process::spawn(const SpawnOptions& options, std::error_code& error) {
  auto spawned = spawnSubprocess(options, error);
  if (!spawned.process) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->process = spawned.process;
  impl->pid = spawned.pid;
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

pid_t Process::pid() const {
  return impl_->pid;
}

bool Process::running() const {
  // GLib drops the identifier once its child watch has seen the end.
  return g_subprocess_get_identifier(impl_->process) != nullptr;
}

std::optional<int> Process::terminationStatus() const {
  if (running()) return std::nullopt;
  // Returns at once for an ended child; it also takes GLib's lock, so the status is read after it was
  // written.
  g_subprocess_wait(impl_->process, nullptr, nullptr);
  return statusOf(impl_->process);
}

void Process::terminate() {
  g_subprocess_send_signal(impl_->process, SIGTERM);
}

void Process::kill() {
  g_subprocess_force_exit(impl_->process);
}

bool Process::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!running()) return true;
  PrivateContext context;
  GCancellable* cancellable = g_cancellable_new();
  struct Wait {
    bool pending = true;
  };
  auto wait = std::make_unique<Wait>();
  g_subprocess_wait_async(
      impl_->process, cancellable,
      [](GObject*, GAsyncResult*, gpointer data) { static_cast<Wait*>(data)->pending = false; }, wait.get());
  auto endedNow = [&](const PipeReader&) { return !wait->pending; };
  std::optional<std::chrono::steady_clock::time_point> limit;
  if (deadline != std::chrono::steady_clock::time_point::max()) limit = deadline;
  impl_->drainUntil(context, endedNow, limit);
  g_cancellable_cancel(cancellable);
  context.runUntil([&] { return !wait->pending; });
  g_object_unref(cancellable);
  return !running();
}

int Process::wait() {
  waitUntil(std::chrono::steady_clock::time_point::max());
  return terminationStatus().value_or(-1);
}

std::string Process::readOutput() {
  if (impl_->outputEnded || !impl_->output()) return impl_->buffer;
  PrivateContext context;
  // A silent pipe wakes nobody: the tick lets the second of silence be noticed.
  GSource* tick = g_timeout_source_new(kSettleMs / 10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, g_main_context_get_thread_default());
  impl_->drainUntil(
      context,
      [&](const PipeReader& reader) {
        if (reader.ended) return true;
        // Once the child is gone, a second of silence ends the read (a grandchild may hold the pipe).
        return !running() && g_get_monotonic_time() - reader.lastData >= gint64(kSettleMs) * 1000;
      },
      std::nullopt);
  g_source_destroy(tick);
  g_source_unref(tick);
  return impl_->buffer;
}

void Process::watchExit(std::function<void(int status)> handler) {
  struct Watch {
    std::function<void(int)> handler;
    GSubprocess* process;
  };
  auto* pending = new Watch{std::move(handler), G_SUBPROCESS(g_object_ref(impl_->process))};
  g_subprocess_wait_async(
      impl_->process, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<Watch> watch(static_cast<Watch*>(data));
        int status = statusOf(watch->process);
        g_object_unref(watch->process);
        if (watch->handler) watch->handler(status);
      },
      pending);
}

}  // namespace platform
