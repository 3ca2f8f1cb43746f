// Spawning a child on GSubprocess: the environment block, the streams, and what the child sets up for itself
// between fork and exec.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_spawn.h"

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
  if (setup->deathSignal != 0) gtk::dieWithParent(setup->deathSignal, setup->parent);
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

}  // namespace

namespace gtk {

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

  GObjectPtr<GSubprocessLauncher> owned(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));
  GSubprocessLauncher* launcher = owned.get();
  if (outFd >= 0) g_subprocess_launcher_take_stdout_fd(launcher, outFd);
  if (errFd >= 0) g_subprocess_launcher_take_stderr_fd(launcher, errFd);
  outFd = errFd = -1;  // the launcher owns them now
  for (auto [source, target] : options.inheritedDescriptors) {
    if (target < 3) return fail(EINVAL);
    int copy = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(errno);
    g_subprocess_launcher_take_fd(launcher, copy, target);
  }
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

  g_autoptr(GError) gerror = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerror);
  owned.reset();  // closes the parent's copies of the descriptors it took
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
    return fail(errnoOf(gerror, options));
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

}  // namespace gtk
}  // namespace platform
