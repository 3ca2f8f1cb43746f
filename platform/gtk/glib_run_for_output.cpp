// One run of a program for its answer on standard output, on GSubprocess: the spawn, the wait with a limit
// and the read, delivered on the main context of the thread that asked.

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

namespace {

// The state of one `runForOutput`. Every pending callback and timer holds one reference; the last one frees
// it.
struct OutputRun {
  int references = 1;
  GSubprocess* process = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  GMainContext* context = g_main_context_ref_thread_default();
  RunLimits limits;
  std::function<void(RunResult)> done;
  std::string output;
  PipeReader reader;
  bool exited = false;
  bool finished = false;
  int status = -1;
  GSource* limitTimer = nullptr;
  GSource* settleTimer = nullptr;
  // Learns of the end without GLib's worker thread, which a process forked from a threaded one (as a test may
  // do) does not have. -1 when the child had already been reaped at the spawn.
  int pidfd = -1;
  pid_t pid = -1;
  GSource* pidWatch = nullptr;

  OutputRun* ref() {
    ++references;
    return this;
  }
  static void unref(gpointer data) {
    auto* self = static_cast<OutputRun*>(data);
    if (--self->references == 0) delete self;
  }
  ~OutputRun() {
    if (pidfd >= 0) ::close(pidfd);
    if (process) g_object_unref(process);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  GSource* addTimer(guint ms, GSourceFunc callback) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, callback, ref(), unref);
    g_source_attach(source, context);
    return source;
  }
  static void dropTimer(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  void finish(RunResult result) {
    if (finished) return;
    finished = true;
    dropTimer(limitTimer);
    dropTimer(settleTimer);
    dropTimer(pidWatch);
    reader.stop();
    g_cancellable_cancel(cancellable);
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
    reader.stream = g_subprocess_get_stdout_pipe(process);
    reader.sink = &output;
    reader.maxKept = limits.maxOutput;
    reader.lastData = g_get_monotonic_time();
    reader.owner = this;
    reader.retain = [](void* owner) { static_cast<OutputRun*>(owner)->ref(); };
    reader.release = unref;
    reader.reachedEnd = [](void* owner) { static_cast<OutputRun*>(owner)->finishedIfComplete(); };
    reader.start(context);
  }
  static void onExited(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<OutputRun*>(data);
    if (g_subprocess_wait_finish(self->process, result, nullptr)) self->ended(statusOf(self->process));
    unref(self);
  }

  // The pidfd turned readable: the child has ended. Its status is read without reaping it, which stays
  // GLib's.
  static gboolean onPidfd(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<OutputRun*>(data);
    g_source_unref(self->pidWatch);
    self->pidWatch = nullptr;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(self->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == self->pid) {
      self->ended(info.si_status);  // the exit code, or the signal that ended it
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
      settleTimer = addTimer(kSettleMs / 4, [](gpointer d) -> gboolean {
        auto* run = static_cast<OutputRun*>(d);
        if (g_get_monotonic_time() - run->reader.lastData < gint64(kSettleMs) * 1000)
          return G_SOURCE_CONTINUE;
        g_source_unref(run->settleTimer);
        run->settleTimer = nullptr;
        run->reader.ended = true;
        run->finishedIfComplete();
        return G_SOURCE_REMOVE;
      });
    }
    finishedIfComplete();
  }

  static gboolean onLimit(gpointer data) {
    auto* self = static_cast<OutputRun*>(data);
    g_source_unref(self->limitTimer);
    self->limitTimer = nullptr;
    g_subprocess_send_signal(self->process, SIGTERM);
    if (self->limits.killAfter.count() > 0) {
      // The SIGKILL follow-up holds only the process, so it fires even after the caller has its answer.
      auto* process = G_SUBPROCESS(g_object_ref(self->process));
      GSource* source = g_timeout_source_new(static_cast<guint>(self->limits.killAfter.count()));
      g_source_set_callback(
          source,
          [](gpointer p) -> gboolean {
            g_subprocess_force_exit(G_SUBPROCESS(p));
            return G_SOURCE_REMOVE;
          },
          process, g_object_unref);
      g_source_attach(source, self->context);
      g_source_unref(source);
    }
    RunResult result;
    result.outcome = RunResult::Outcome::TimedOut;
    self->finish(std::move(result));
    return G_SOURCE_REMOVE;
  }
};

// Starts one run; the caller gets a reference of its own.
OutputRun* startOutputRun(const SpawnOptions& options, const RunLimits& limits,
                          std::function<void(RunResult)> done) {
  auto* run = new OutputRun;
  run->limits = limits;
  run->done = std::move(done);
  SpawnOptions piped = options;
  piped.standardOutput = SpawnOptions::Stream::Pipe;
  if (piped.standardError == SpawnOptions::Stream::Pipe) piped.standardError = SpawnOptions::Stream::Null;
  std::error_code error;
  auto spawned = spawnSubprocess(piped, error);
  if (!spawned.process) {
    // Delivered later, like every other outcome.
    struct Failure {
      OutputRun* run;
      std::error_code error;
    };
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* failure = static_cast<Failure*>(data);
          RunResult result;
          result.outcome = RunResult::Outcome::LaunchFailed;
          result.error = failure->error;
          failure->run->finish(std::move(result));
          return G_SOURCE_REMOVE;
        },
        new Failure{run, error},  // holds the reference taken below
        [](gpointer data) {
          auto* failure = static_cast<Failure*>(data);
          OutputRun::unref(failure->run);
          delete failure;
        });
    g_source_attach(source, run->ref()->context);
    g_source_unref(source);
    return run;
  }
  run->process = spawned.process;
  run->pid = spawned.pid;
  g_subprocess_wait_async(run->process, run->cancellable, OutputRun::onExited, run->ref());
#ifdef SYS_pidfd_open
  if (run->pid > 0 && g_subprocess_get_identifier(run->process)) {
    run->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run->pid, 0));
  }
  if (run->pidfd >= 0) {
    run->pidWatch = g_unix_fd_source_new(run->pidfd, G_IO_IN);
    g_source_set_callback(run->pidWatch, G_SOURCE_FUNC(OutputRun::onPidfd), run->ref(), OutputRun::unref);
    g_source_attach(run->pidWatch, run->context);
  }
#endif
  run->startReading();
  run->limitTimer =
      run->addTimer(static_cast<guint>(std::max<long long>(limits.limit.count(), 0)), OutputRun::onLimit);
  return run;
}

}  // namespace

void runForOutput(const SpawnOptions& options, const RunLimits& limits, std::function<void(RunResult)> done) {
  OutputRun::unref(startOutputRun(options, limits, std::move(done)));  // the callbacks hold it from here on
}

RunResult runForOutputBlocking(const SpawnOptions& options, const RunLimits& limits) {
  PrivateContext context;
  RunLimits blocking = limits;
  blocking.killAfter = std::chrono::milliseconds(0);  // nobody would run the follow-up
  std::optional<RunResult> outcome;
  OutputRun* run = startOutputRun(options, blocking, [&](RunResult result) { outcome = std::move(result); });
  // Until the answer, then until the cancelled read and wait have come back, so nothing of the run is left
  // on the private context.
  context.runUntil([&] { return outcome.has_value() && run->references == 1; });
  OutputRun::unref(run);
  return std::move(*outcome);
}

}  // namespace platform
