// One run of a program for its answer on standard output, on GSubprocess: the spawn, the wait with a limit
// and the read, delivered on the main context of the thread that asked.

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_pipe_reader.h"
#include "platform/glib/glib_private_context.h"
#include "platform/glib/glib_spawn.h"
#include "platform/process.h"

namespace platform {

using gtk::Box;
using gtk::box;
using gtk::GMainContextPtr;
using gtk::GObjectPtr;
using gtk::GSourcePtr;
using gtk::kSettleMs;
using gtk::PipeReader;
using gtk::PrivateContext;
using gtk::spawnSubprocess;
using gtk::statusOf;

namespace {

// The state of one `runForOutput`. Every pending callback and timer holds it; the last one frees it.
struct OutputRun : std::enable_shared_from_this<OutputRun> {
  using Held = std::shared_ptr<OutputRun>;

  GObjectPtr<GSubprocess> process;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GMainContextPtr context{g_main_context_ref_thread_default()};
  RunLimits limits;
  std::function<void(RunResult)> done;
  std::string output;
  PipeReader reader;
  bool exited = false;
  bool finished = false;
  int status = -1;
  GSourcePtr limitTimer;
  GSourcePtr settleTimer;
  // Learns of the end without GLib's worker thread, which a process forked from a threaded one (as a test may
  // do) does not have. -1 when the child had already been reaped at the spawn.
  int pidfd = -1;
  pid_t pid = -1;
  GSourcePtr pidWatch;

  ~OutputRun() {
    if (pidfd >= 0) ::close(pidfd);
  }

  static OutputRun& of(gpointer data) { return *Box<Held>::of(data); }

  // Attaches `source` to the run's context; its callback gets the run, which it holds until the source is
  // gone.
  GSourcePtr attach(GSource* source, GSourceFunc callback) {
    auto held = box(shared_from_this());
    g_source_set_callback(source, callback, held.data, held.destroy);
    g_source_attach(source, context.get());
    return GSourcePtr(source);
  }

  void finish(RunResult result) {
    if (finished) return;
    finished = true;
    limitTimer.reset();
    settleTimer.reset();
    pidWatch.reset();
    reader.stop();
    g_cancellable_cancel(cancellable.get());
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(result));
  }

  void finishedIfComplete() {
    if (finished || !exited || !reader.ended) return;
    RunResult result;
    result.outcome = RunResult::Outcome::Finished;
    result.status = status;
    result.output = std::move(output);
    result.truncated = reader.truncated;
    finish(std::move(result));
  }

  // The reader reports through its own callback; this watches it from the run's context.
  void startReading() {
    reader.stream = g_subprocess_get_stdout_pipe(process.get());
    reader.sink = &output;
    reader.maxKept = limits.maxOutput;
    reader.lastData = g_get_monotonic_time();
    reader.reachedEnd = [this] { finishedIfComplete(); };
    reader.start(context.get(), shared_from_this());
  }
  static void onExited(GObject*, GAsyncResult* result, gpointer data) {
    auto held = Box<Held>::take(data);
    auto& self = **held;
    if (g_subprocess_wait_finish(self.process.get(), result, nullptr))
      self.ended(statusOf(self.process.get()));
  }

  // The pidfd turned readable: the child has ended. Its status is read without reaping it, which stays
  // GLib's.
  static gboolean onPidfd(gint, GIOCondition, gpointer data) {
    auto& self = of(data);
    self.pidWatch.reset();
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(self.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == self.pid) {
      self.ended(info.si_status);  // the exit code, or the signal that ended it
    }
    // Otherwise GLib has reaped it already, and its own report follows.
    return G_SOURCE_REMOVE;
  }

  void ended(int exitStatus) {
    if (exited) return;
    exited = true;
    status = exitStatus;
    if (!finished && !reader.ended) {
      // A grandchild may keep the pipe open; the answer is what came before a second of silence.
      settleTimer = attach(g_timeout_source_new(kSettleMs / 4), [](gpointer d) -> gboolean {
        auto& run = of(d);
        if (g_get_monotonic_time() - run.reader.lastData < gint64(kSettleMs) * 1000) return G_SOURCE_CONTINUE;
        run.settleTimer.reset();
        run.reader.ended = true;
        run.finishedIfComplete();
        return G_SOURCE_REMOVE;
      });
    }
    finishedIfComplete();
  }

  static gboolean onLimit(gpointer data) {
    auto& self = of(data);
    self.limitTimer.reset();
    g_subprocess_send_signal(self.process.get(), SIGTERM);
    if (self.limits.killAfter.count() > 0) {
      // The SIGKILL follow-up holds only the process, so it fires even after the caller has its answer.
      GSource* source = g_timeout_source_new(static_cast<guint>(self.limits.killAfter.count()));
      g_source_set_callback(
          source,
          [](gpointer p) -> gboolean {
            g_subprocess_force_exit(G_SUBPROCESS(p));
            return G_SOURCE_REMOVE;
          },
          g_object_ref(self.process.get()), g_object_unref);
      g_source_attach(source, self.context.get());
      g_source_unref(source);
    }
    RunResult result;
    result.outcome = RunResult::Outcome::TimedOut;
    self.finish(std::move(result));
    return G_SOURCE_REMOVE;
  }
};

std::shared_ptr<OutputRun> startOutputRun(const SpawnOptions& options, const RunLimits& limits,
                                          std::function<void(RunResult)> done) {
  auto run = std::make_shared<OutputRun>();
  run->limits = limits;
  run->done = std::move(done);
  SpawnOptions piped = options;
  piped.standardOutput = SpawnOptions::Stream::Pipe;
  if (piped.standardError == SpawnOptions::Stream::Pipe) piped.standardError = SpawnOptions::Stream::Null;
  std::error_code error;
  auto spawned = spawnSubprocess(piped, error);
  if (!spawned.process) {
    // Delivered later, like every other outcome.
    auto deliver = [run, error] {
      RunResult result;
      result.outcome = RunResult::Outcome::LaunchFailed;
      result.error = error;
      run->finish(std::move(result));
    };
    using Deliver = decltype(deliver);
    auto boxed = box(std::move(deliver));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          Box<Deliver>::of(data)();
          return G_SOURCE_REMOVE;
        },
        boxed.data, boxed.destroy);
    g_source_attach(source, run->context.get());
    g_source_unref(source);
    return run;
  }
  run->process.reset(spawned.process);
  run->pid = spawned.pid;
  g_subprocess_wait_async(run->process.get(), run->cancellable.get(), OutputRun::onExited, box(run).data);
  if (run->pid > 0 && g_subprocess_get_identifier(run->process.get())) {
    run->pidfd = gtk::openProcessDescriptor(run->pid);
  }
  if (run->pidfd >= 0) {
    run->pidWatch = run->attach(g_unix_fd_source_new(run->pidfd, G_IO_IN), G_SOURCE_FUNC(OutputRun::onPidfd));
  }
  run->startReading();
  run->limitTimer =
      run->attach(g_timeout_source_new(static_cast<guint>(std::max<long long>(limits.limit.count(), 0))),
                  OutputRun::onLimit);
  return run;
}

}  // namespace

void runForOutput(const SpawnOptions& options, const RunLimits& limits, std::function<void(RunResult)> done) {
  startOutputRun(options, limits, std::move(done));  // the callbacks hold it from here on
}

RunResult runForOutputBlocking(const SpawnOptions& options, const RunLimits& limits) {
  PrivateContext context;
  RunLimits blocking = limits;
  blocking.killAfter = std::chrono::milliseconds(0);  // nobody would run the follow-up
  std::optional<RunResult> outcome;
  auto run = startOutputRun(options, blocking, [&](RunResult result) { outcome = std::move(result); });
  // Until the answer, then until the cancelled read and wait have come back, so nothing of the run is left
  // on the private context.
  context.runUntil([&] { return outcome.has_value() && run.use_count() == 1; });
  return std::move(*outcome);
}

}  // namespace platform
