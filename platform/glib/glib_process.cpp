// The process handle on GSubprocess. GLib's worker notices each child's end (a child watch); results reach
// the main context of the thread that asked, so no thread of ours waits for a child.

#include <gio/gio.h>
#include <signal.h>

#include <memory>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_process.h"
#include "platform/glib/glib_spawn.h"

namespace platform {

using gtk::Box;
using gtk::box;
using gtk::GObjectPtr;
using gtk::PipeReader;
using gtk::PrivateContext;
using gtk::spawnSubprocess;
using gtk::statusOf;

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() = default;

std::shared_ptr<Process> Process::spawn(const SpawnOptions& options, std::error_code& error) {
  auto spawned = spawnSubprocess(options, error);
  if (!spawned.process) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->process.reset(spawned.process);
  impl->pid = spawned.pid;
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

pid_t Process::pid() const {
  return impl_->pid;
}

bool Process::running() const {
  // GLib drops the identifier once its child watch has seen the end.
  return g_subprocess_get_identifier(impl_->process.get()) != nullptr;
}

void Process::terminate() {
  g_subprocess_send_signal(impl_->process.get(), SIGTERM);
}

void Process::kill() {
  g_subprocess_force_exit(impl_->process.get());
}

bool Process::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!running()) return true;
  PrivateContext context;
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  // Stays until the cancelled wait has come back, below.
  bool pending = true;
  g_subprocess_wait_async(
      impl_->process.get(), cancellable,
      [](GObject*, GAsyncResult*, gpointer data) { *static_cast<bool*>(data) = false; }, &pending);
  auto endedNow = [&](const PipeReader&) { return !pending; };
  std::optional<std::chrono::steady_clock::time_point> limit;
  if (deadline != std::chrono::steady_clock::time_point::max()) limit = deadline;
  impl_->drainUntil(context, endedNow, limit);
  g_cancellable_cancel(cancellable);
  context.runUntil([&] { return !pending; });
  return !running();
}

void Process::watchExit(std::function<void(int status)> handler) {
  struct Watch {
    std::function<void(int)> handler;
    GObjectPtr<GSubprocess> process;
  };
  auto pending = box(
      Watch{std::move(handler), GObjectPtr<GSubprocess>(G_SUBPROCESS(g_object_ref(impl_->process.get())))});
  g_subprocess_wait_async(
      impl_->process.get(), nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto watch = Box<Watch>::take(data);
        int status = statusOf(watch->process.get());
        if (watch->handler) watch->handler(status);
      },
      pending.data);
}

}  // namespace platform
