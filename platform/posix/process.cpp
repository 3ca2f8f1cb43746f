#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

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

// ----- Process
// -------------------------------------------------------------------------------------------------

struct Process::State {
  pid_t pid = -1;
  std::mutex mutex;
  std::optional<int> status;  // set once the child has been reaped
  int output = -1;            // read end of the standard-output pipe, non-blocking; -1 when none
  std::string buffer;         // what drains have read so far
  bool watched = false;

  // Reaps the child if it has ended. Caller holds `mutex`.
  void reapLocked(bool block) {
    if (status || pid <= 0) return;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      status = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
    } else if (got < 0 && errno == ECHILD) {
      status = -1;  // reaped elsewhere; nothing more can be learnt
    }
  }

  // Reads whatever the pipe holds now. Returns false at end of file. Caller holds `mutex`.
  bool drainLocked() {
    if (output < 0) return false;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(output, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        ::close(output);
        output = -1;
        return false;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  ~State() {
    if (output >= 0) ::close(output);
  }
};

namespace {

// A descriptor the child gets as a standard stream is kept above 2 in the parent: when the app runs with a
// standard stream closed, a new descriptor can take that number, and the child's dup2 sequence could
// overwrite it before it was moved into place.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int openNull(int flags) {
  return aboveStdio(::open("/dev/null", flags | O_CLOEXEC));
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void reportAndExit(int report, int code) {
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void runChild(const SpawnOptions& options, int in, int out, int err, int report, pid_t parent,
                           const char* exe, char* const* argv, char* const* envp, const char* cwd) {
  if (options.detach) ::setsid();
#ifdef __linux__
  if (options.parentDeathSignal != 0) {
    ::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
    if (::getppid() != parent) ::_exit(1);  // the app already died
  }
#else
  (void)parent;
#endif
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int wanted[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    int fd = wanted[target];
    if (fd < 0) continue;  // inherit
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      reportAndExit(report, errno);
    }
  }
#if defined(__linux__) && defined(SYS_close_range)
  // Anything the app opened without O_CLOEXEC must not leak into the child.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (cwd && ::chdir(cwd) != 0) reportAndExit(report, errno);
  ::execve(exe, argv, envp);
  reportAndExit(report, errno);
}

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Process> Process::spawn(const SpawnOptions& options, std::error_code& error) {
  error.clear();
  int in = -1, out = -1, err = -1, readEnd = -1, report[2] = {-1, -1};
  auto cleanup = [&] {
    closeIfOpen(in);
    if (err != out) closeIfOpen(err);
    closeIfOpen(out);
    err = -1;
    closeIfOpen(readEnd);
    closeIfOpen(report[0]);
    closeIfOpen(report[1]);
  };
  auto failed = [&](int code) {
    cleanup();
    error = std::error_code(code, std::generic_category());
    return std::shared_ptr<Process>();
  };

  using Stream = SpawnOptions::Stream;
  if (options.standardInput == Stream::Null && (in = openNull(O_RDONLY)) < 0) return failed(errno);

  auto openPipe = [&]() -> bool {
    if (readEnd >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[1] = aboveStdio(fds[1]);
    if (fds[1] < 0) {
      ::close(fds[0]);
      return false;
    }
    readEnd = fds[0];
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    out = fds[1];
    return true;
  };
  auto openFile = [&]() {
    return aboveStdio(::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  };

  switch (options.standardOutput) {
    case Stream::Null:
      if ((out = openNull(O_WRONLY)) < 0) return failed(errno);
      break;
    case Stream::Pipe:
      if (!openPipe()) return failed(errno);
      break;
    case Stream::File:
      if ((out = openFile()) < 0) return failed(errno);
      break;
    case Stream::Inherit:
      break;
  }
  switch (options.standardError) {
    case Stream::Null:
      if ((err = openNull(O_WRONLY)) < 0) return failed(errno);
      break;
    case Stream::Pipe:
      if (options.standardOutput != Stream::Pipe) return failed(EINVAL);
      err = out;
      break;
    case Stream::File:
      if (options.standardOutput == Stream::File) {
        err = out;
      } else if ((err = openFile()) < 0) {
        return failed(errno);
      }
      break;
    case Stream::Inherit:
      break;
  }
  // The child reports a failed exec through this pipe; its ends are kept above 2 like the streams, or the
  // child's dup2 onto 0 to 2 could replace the write end and the failure would land in its output.
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno);
  report[0] = aboveStdio(report[0]);
  report[1] = aboveStdio(report[1]);
  if (report[0] < 0 || report[1] < 0) return failed(errno);

  // Everything the child needs is prepared before fork.
  std::string exe = options.executable.string();
  std::vector<std::string> args;
  args.push_back(exe);
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings =
      options.environment ? options.environment->entries() : Environment::current().entries();
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = options.workingDirectory ? options.workingDirectory->string() : std::string();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return failed(errno);
  if (pid == 0) {
    runChild(options, in, out, err, report[1], parent, exe.c_str(), argv.data(), envp.data(),
             options.workingDirectory ? cwd.c_str() : nullptr);
  }

  closeIfOpen(report[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return failed(childErrno);
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->output = readEnd;
  readEnd = -1;
  cleanup();
  return std::shared_ptr<Process>(new Process(std::move(state)));
}

Process::~Process() {
  // A child nobody waits for must still be reaped when it ends, or it stays a zombie.
  std::lock_guard lock(state_->mutex);
  state_->reapLocked(false);
  if (!state_->status && !state_->watched) {
    std::thread([state = state_] {
      std::lock_guard inner(state->mutex);
      state->reapLocked(true);
    }).detach();
  }
}

pid_t Process::pid() const {
  return state_->pid;
}

bool Process::running() {
  std::lock_guard lock(state_->mutex);
  state_->reapLocked(false);
  return !state_->status.has_value();
}

std::optional<int> Process::terminationStatus() {
  std::lock_guard lock(state_->mutex);
  state_->reapLocked(false);
  return state_->status;
}

void Process::terminate() {
  std::lock_guard lock(state_->mutex);
  if (!state_->status) ::kill(state_->pid, SIGTERM);  // unreaped, so the pid is still ours
}

void Process::kill() {
  std::lock_guard lock(state_->mutex);
  if (!state_->status) ::kill(state_->pid, SIGKILL);
}

bool Process::waitUntil(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval) {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(state_->mutex);
      state_->drainLocked();
      state_->reapLocked(false);
      if (state_->status) return true;
      fd = state_->output;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto pause = std::min<std::chrono::steady_clock::duration>(interval, deadline - now);
    if (fd >= 0) {
      // Wake as soon as output arrives: a child writing more than the pipe holds is drained at its own pace,
      // not one buffer per interval.
      pollfd p{fd, POLLIN, 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
      ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

int Process::wait() {
  waitUntil(std::chrono::steady_clock::time_point::max());
  return *terminationStatus();
}

std::string Process::readOutput() {
  // Read to end of file. A grandchild that keeps the pipe open after the child ended must not hang the
  // caller: once the child is gone, a second of silence ends the read.
  for (;;) {
    int fd;
    bool ended;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->drainLocked()) break;
      state_->reapLocked(false);
      fd = state_->output;
      ended = state_->status.has_value();
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ended ? 1000 : 100);
    if (ready == 0 && ended) break;
  }
  std::lock_guard lock(state_->mutex);
  return state_->buffer;
}

void Process::watchExit(std::function<void(int status)> handler) {
  {
    std::lock_guard lock(state_->mutex);
    state_->watched = true;
  }
  std::thread([state = state_, handler = std::move(handler)] {
    {
      std::lock_guard lock(state->mutex);
      state->reapLocked(false);
    }
    // Wait for the end without reaping, so that `running` and `terminate` keep working on an unreaped pid.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    bool known;
    {
      std::lock_guard lock(state->mutex);
      known = state->status.has_value();
    }
    if (!known) {
      while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    int status;
    {
      std::lock_guard lock(state->mutex);
      state->reapLocked(true);
      status = *state->status;
    }
    handler(status);
  }).detach();
}

}  // namespace platform
