// The process API on GSubprocess. GLib's worker notices each child's end (a child watch); results reach the
// main context of the thread that asked, so no thread of ours waits for a child.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/process.h"

extern char** environ;

namespace platform {

// ----- Environment
// ---------------------------------------------------------------------------------------------

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.vars_.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void Environment::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
}

void Environment::remove(const std::string& name) {
  vars_.erase(name);
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

namespace {

constexpr gsize kChunk = 64 * 1024;
// After the child has ended, a grandchild may still hold the output pipe open; this much silence ends the
// read.
constexpr guint kSettleMs = 1000;

// ----- Spawning

// What the child does between fork and exec. Only async-signal-safe calls.
struct ChildSetup {
  int pidReport = -1;  // write end of a pipe: the child's own process id goes there
  pid_t parent = 0;
  int deathSignal = 0;
  bool detach = false;
  int niceness = 0;
};

void childSetup(gpointer data) {
  const auto* setup = static_cast<const ChildSetup*>(data);
  // GLib marks the app's descriptors close-on-exec (it closes them only when there is no setup function), so
  // the pipe is still open here.
  pid_t self = ::getpid();
  if (setup->pidReport >= 0) {
    ssize_t ignored = ::write(setup->pidReport, &self, sizeof self);
    (void)ignored;
  }
  if (setup->detach) ::setsid();
#ifdef __linux__
  if (setup->deathSignal != 0) {
    ::prctl(PR_SET_PDEATHSIG, setup->deathSignal);
    if (::getppid() != setup->parent) ::_exit(1);  // the app died before the signal was armed
  }
#endif
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup->niceness != 0) {
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(current + setup->niceness, 19));
  }
}

// A descriptor handed to the child is kept above 2: with one of the app's own standard streams closed, it
// could otherwise be taken for that stream while the child's streams are put in place.
int aboveStdio(int fd) {
  if (fd < 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int openOutputFile(const std::filesystem::path& path) {
  // Never follow a link planted at the name, never wait on a named pipe, and only ever append to a regular
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return aboveStdio(fd);
}

int errnoOf(const GError* error, const SpawnOptions& options) {
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
      case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
      default:
        return EIO;
    }
  }
  if (error->domain != G_SPAWN_ERROR) return EIO;
  switch (error->code) {
    case G_SPAWN_ERROR_FORK:
      return EAGAIN;
    case G_SPAWN_ERROR_CHDIR: {
      // GLib does not say why; the folder tells.
      struct stat info;
      if (options.workingDirectory && ::stat(options.workingDirectory->c_str(), &info) != 0) return errno;
      if (options.workingDirectory && !S_ISDIR(info.st_mode)) return ENOTDIR;
      return EACCES;
    }
    case G_SPAWN_ERROR_ACCES:
      return EACCES;
    case G_SPAWN_ERROR_PERM:
      return EPERM;
    case G_SPAWN_ERROR_TOO_BIG:
      return E2BIG;
    case G_SPAWN_ERROR_NOEXEC:
      return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG:
      return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT:
      return ENOENT;
    case G_SPAWN_ERROR_NOMEM:
      return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR:
      return ENOTDIR;
    case G_SPAWN_ERROR_LOOP:
      return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY:
      return ETXTBSY;
    case G_SPAWN_ERROR_NFILE:
      return ENFILE;
    case G_SPAWN_ERROR_MFILE:
      return EMFILE;
    case G_SPAWN_ERROR_INVAL:
      return EINVAL;
    case G_SPAWN_ERROR_ISDIR:
      return EISDIR;
    case G_SPAWN_ERROR_LIBBAD:
      return ELIBBAD;
    default:
      return EIO;
  }
}

struct Spawned {
  GSubprocess* process = nullptr;  // owned
  pid_t pid = -1;
};

// An app started with one of its standard streams closed would have that number handed out to the next file
// or pipe it opens, which the child would then get as that stream; GLib's own pipes for the spawn are among
// them. The null device takes the place first.
void fillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);  // another thread took the number first
  }
}

Spawned spawnSubprocess(const SpawnOptions& options, std::error_code& error) {
  error.clear();
  fillClosedStandardStreams();
  using Stream = SpawnOptions::Stream;
  int flags = G_SUBPROCESS_FLAGS_NONE;
  if (options.standardInput == Stream::Inherit) flags |= G_SUBPROCESS_FLAGS_STDIN_INHERIT;

  int outFd = -1, errFd = -1;
  auto fail = [&](int code) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    error = std::error_code(code, std::generic_category());
    return Spawned{};
  };
  auto openFile = [&]() -> int {
    if (options.outputDescriptor >= 0)
      return aboveStdio(::fcntl(options.outputDescriptor, F_DUPFD_CLOEXEC, 3));
    return openOutputFile(options.outputFile);
  };

  switch (options.standardOutput) {
    case Stream::Null:
      flags |= G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
      break;
    case Stream::Pipe:
      flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
      break;
    case Stream::File:
      if ((outFd = openFile()) < 0) return fail(errno);
      break;
    case Stream::Inherit:
      break;
  }
  switch (options.standardError) {
    case Stream::Null:
      flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
      break;
    case Stream::Pipe:
      if (options.standardOutput != Stream::Pipe) return fail(EINVAL);
      flags |= G_SUBPROCESS_FLAGS_STDERR_MERGE;
      break;
    case Stream::File:
      if (options.standardOutput == Stream::File) {
        flags |= G_SUBPROCESS_FLAGS_STDERR_MERGE;
      } else if ((errFd = openFile()) < 0) {
        return fail(errno);
      }
      break;
    case Stream::Inherit:
      break;
  }

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  if (outFd >= 0) g_subprocess_launcher_take_stdout_fd(launcher, outFd);
  if (errFd >= 0) g_subprocess_launcher_take_stderr_fd(launcher, errFd);
  outFd = errFd = -1;  // the launcher owns them now
  if (options.environment) {
    auto entries = options.environment->entries();
    std::vector<gchar*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, envp.data());
  }
  if (options.workingDirectory) g_subprocess_launcher_set_cwd(launcher, options.workingDirectory->c_str());
  // The process id is learnt from the child itself: GLib forgets it as soon as the child has ended, which for
  // a short child can be before `spawnv` has returned.
  int pidPipe[2] = {-1, -1};
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) pidPipe[0] = pidPipe[1] = -1;
  ChildSetup setup{pidPipe[1], ::getpid(), options.parentDeathSignal, options.detach, options.niceness};
  g_subprocess_launcher_set_child_setup(launcher, childSetup, &setup, nullptr);

  std::vector<std::string> args;
  args.push_back(options.executable.string());
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<const gchar*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GError* gerror = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerror);
  g_object_unref(launcher);  // closes the parent's copies of the descriptors it took
  if (pidPipe[1] >= 0) ::close(pidPipe[1]);
  pid_t pid = -1;
  if (process && pidPipe[0] >= 0) {
    // The child wrote before its exec, which `spawnv` waited for.
    ssize_t n;
    do {
      n = ::read(pidPipe[0], &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof pid)) pid = -1;
  }
  if (pidPipe[0] >= 0) ::close(pidPipe[0]);
  if (!process) {
    int code = errnoOf(gerror, options);
    g_error_free(gerror);
    return fail(code);
  }
  Spawned spawned;
  spawned.process = process;
  spawned.pid = pid;
  return spawned;
}

int statusOf(GSubprocess* process) {
  return g_subprocess_get_if_signaled(process) ? g_subprocess_get_term_sig(process)
                                               : g_subprocess_get_exit_status(process);
}

// ----- A private main context for the blocking calls

class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // Iterates until `done` holds or `deadline` passes; returns whether `done` held.
  template <typename Done>
  bool runUntil(Done done, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    while (!done()) {
      GSource* timer = nullptr;
      if (deadline) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), G_MAXINT)));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context_);
      }
      g_main_context_iteration(context_, TRUE);
      if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
      }
    }
    return true;
  }

 private:
  GMainContext* context_;
};

// Reads a pipe into a string on a main context, whenever it is readable, without blocking. Stopping it loses
// nothing: what was not read yet stays in the pipe. (A cancelled asynchronous read could drop a chunk it had
// already taken.)
struct PipeReader {
  GInputStream* stream = nullptr;
  std::string* sink = nullptr;
  std::size_t maxKept = std::string::npos;
  bool truncated = false;
  bool ended = false;
  gint64 lastData = 0;  // monotonic time of the last chunk
  // An owner that must outlive the watch (kept with `retain`/`release`) and hears of the end.
  void* owner = nullptr;
  void (*retain)(void* owner) = nullptr;
  void (*release)(void* owner) = nullptr;
  void (*reachedEnd)(void* owner) = nullptr;
  GSource* source = nullptr;
  char chunk[kChunk];

  ~PipeReader() { stop(); }

  void start(GMainContext* context) {
    if (ended || source) return;
    lastData = g_get_monotonic_time();
    source = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(stream), nullptr);
    if (retain) retain(owner);
    g_source_set_callback(source, G_SOURCE_FUNC(onReadable), this, [](gpointer data) {
      auto* self = static_cast<PipeReader*>(data);
      if (self->release) self->release(self->owner);
    });
    g_source_attach(source, context);
  }

  void stop() {
    if (!source) return;
    GSource* watch = source;
    source = nullptr;
    g_source_destroy(watch);
    g_source_unref(watch);
  }

  static gboolean onReadable(GObject* pipe, gpointer data) {
    auto* self = static_cast<PipeReader*>(data);
    // A few chunks per turn, so a fast writer does not hold the loop.
    for (int turn = 0; turn < 16; ++turn) {
      GError* error = nullptr;
      gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(pipe), self->chunk,
                                                          sizeof self->chunk, nullptr, &error);
      if (n > 0) {
        self->lastData = g_get_monotonic_time();
        std::size_t room = self->maxKept > self->sink->size() ? self->maxKept - self->sink->size() : 0;
        std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        self->sink->append(self->chunk, keep);
        if (keep < static_cast<std::size_t>(n)) self->truncated = true;
        continue;
      }
      bool later = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (error) g_error_free(error);
      if (later) return G_SOURCE_CONTINUE;
      // End of file, or the pipe failed: nothing more will come.
      self->ended = true;
      g_source_unref(self->source);
      self->source = nullptr;
      if (self->reachedEnd) self->reachedEnd(self->owner);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

// ----- Process
// -------------------------------------------------------------------------------------------------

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

// ----- One run for its output
// ----------------------------------------------------------------------------------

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
