/*
 * Finds processes through /proc and ends them with signals, waiting until they are gone. Each
 * process found is held as an id plus start time, and both are compared again before a signal is
 * sent. The folder sweep and the descendant search build such lists from the same /proc readers,
 * and signalAlive() and waitForEnds() act on them. ProcessGuard works apart from this: it ends its
 * one child through platform::Process, or reaps a forked child itself.
 */
#include "tests/support/process_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    // Only names made up of digits are processes; /proc also holds entries such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The target of a /proc link without " (deleted)", or empty.
std::string linkOf(const std::string& link) {
  char buffer[4096];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink writes no terminating zero, so the length must be used. A link that cannot be read
  // gives an empty path, which lies within no folder.
  if (length <= 0) return {};
  std::string target(buffer, static_cast<size_t>(length));
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

// A small /proc file, read with plain calls: the sweep reads one for each process on the machine.
std::string procFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // Stops at the end of the file or at an error, such as the process ending meanwhile, and keeps
  // what was read so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

struct Stat {
  char state = '?';
  pid_t parent = 0;
  unsigned long long started = 0;
};

std::optional<Stat> statOf(pid_t pid) {
  auto text = procFile("/proc/" + std::to_string(pid) + "/stat");
  // The program's name, in parentheses, may hold spaces and parentheses of its own.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 7 ..." the last parenthesis leaves " S 7 ...", so the state is S and the
  // parent is 7.
  std::istringstream rest(text.substr(close + 1));
  Stat stat;
  rest >> stat.state >> stat.parent;
  // Fields 5 to 21, then the start time (field 22).
  std::string skipped;
  for (int field = 5; field <= 21; ++field) rest >> skipped;
  rest >> stat.started;
  // One failed read leaves the stream failed, so a cut-off line gives nothing rather than a start
  // time of 0, which would mean "no such process".
  if (!rest) return std::nullopt;
  return stat;
}

// Whether `text` names `folder` or something in it, anywhere (an argument such as --config=FOLDER/file).
bool mentions(const std::string& text, const std::string& folder) {
  for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
    // The match must end at a path boundary: for the folder /tmp/a, "/tmp/ab:/tmp/a/x" fails at
    // the first hit and succeeds at the second.
    auto after = at + folder.size();
    if (after == text.size() || text[after] == '/') return true;
  }
  return false;
}

bool startsWithin(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Polls every 10 ms. The processes are looked at before the clock, so even a limit of zero gives
// one check, and an empty list returns true at once.
bool waitForEnds(const std::vector<ProcessId>& processes, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    bool anyAlive = false;
    for (const auto& process : processes) anyAlive = anyAlive || process.alive();
    if (!anyAlive) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void signalAlive(const std::vector<ProcessId>& processes, int signo) {
  for (const auto& process : processes) {
    // Asked just before the signal, so an id whose start time no longer matches is passed over.
    if (process.alive()) ::kill(process.pid, signo);
  }
}

constexpr std::chrono::milliseconds kKilledEndWithin{5000};

}  // namespace

ProcessId ProcessId::of(pid_t pid) {
  auto stat = statOf(pid);
  return stat ? ProcessId{pid, stat->started} : ProcessId{pid, 0};
}

bool ProcessId::alive() const {
  if (started == 0) return false;
  auto stat = statOf(pid);
  // A zombie counts as ended because only its parent can reap it; waiting for it to vanish could
  // last as long as that parent runs.
  return stat && stat->started == started && stat->state != 'Z' && stat->state != 'X';
}

ProcessGuard::ProcessGuard(std::shared_ptr<platform::Process> process) : process_(std::move(process)) {}

ProcessGuard::ProcessGuard(pid_t forked) : forked_(forked) {}

ProcessGuard::~ProcessGuard() {
  end();
}

// The source is left with a null pointer and -1, so its destructor ends nothing.
ProcessGuard::ProcessGuard(ProcessGuard&& other) noexcept
    : process_(std::move(other.process_)), forked_(std::exchange(other.forked_, -1)) {}

ProcessGuard& ProcessGuard::operator=(ProcessGuard&& other) noexcept {
  // Without this check a self-assignment would end the very child it should keep.
  if (this != &other) {
    end();
    process_ = std::move(other.process_);
    forked_ = std::exchange(other.forked_, -1);
  }
  return *this;
}

pid_t ProcessGuard::pid() const {
  if (process_) return process_->pid();
  return forked_;
}

// A platform::Process stays held after its end, so its status and output can still be read through
// the guard.
void ProcessGuard::end(std::chrono::milliseconds grace) {
  if (process_ && process_->running()) {
    process_->terminate();
    if (!process_->waitUntil(Clock::now() + grace)) {
      process_->kill();
      process_->waitUntil(Clock::now() + kKilledEndWithin);
    }
  }
  if (forked_ > 0) {
    // Not yet reaped, so the number is still this child's: a look that leaves it unreaped tells whether it
    // runs. An error means that someone reaped it already.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(forked_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // waitid returns 0 both for an ended child and, with WNOHANG, for a running one; si_pid
      // stays 0 only for the running one.
      if (info.si_pid == 0) {
        ::kill(forked_, SIGTERM);
        auto end = Clock::now() + grace;
        // Zero means still running. The child's id (now reaped) or an error ends the loop.
        while (::waitpid(forked_, nullptr, WNOHANG) == 0) {
          if (Clock::now() >= end) {
            ::kill(forked_, SIGKILL);
            ::waitpid(forked_, nullptr, 0);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else {
        ::waitpid(forked_, nullptr, 0);
      }
    }
    // Once reaped, the number may be given to another process, so it is forgotten; a second call
    // then does nothing here.
    forked_ = -1;
  }
}

// For a forked child this returns null, and reaping it becomes the caller's task; take pid()
// first.
std::shared_ptr<platform::Process> ProcessGuard::release() {
  forked_ = -1;
  return std::exchange(process_, nullptr);
}

std::vector<ProcessId> processesWithin(const fs::path& folder) {
  std::vector<ProcessId> found;
  std::error_code ec;
  // /proc links hold resolved paths, so the folder must be resolved too before they are compared.
  auto canonical = fs::weakly_canonical(folder, ec);
  std::string name = (ec ? folder : canonical).lexically_normal().string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // An empty name would match every absolute path, and "/" every process whose working folder is
  // the root.
  if (name.empty() || name == "/") return found;

  // The test runner or a shell above it may have been started in the folder or name it in an
  // argument; ending one would end the test run.
  std::set<pid_t> spared;
  for (pid_t p = ::getpid(); p > 1 && spared.insert(p).second;) {
    auto stat = statOf(p);
    if (!stat) break;
    p = stat->parent;
  }
  for (pid_t pid : allProcesses()) {
    if (spared.count(pid)) continue;
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat owner {};
    if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    bool within = startsWithin(linkOf(proc + "/exe"), name) || startsWithin(linkOf(proc + "/cwd"), name);
    if (!within) {
      std::istringstream split(procFile(proc + "/cmdline"));
      // Arguments are separated by zero bytes and checked one by one, so a folder at the end of an
      // argument counts as a whole name.
      for (std::string argument; !within && std::getline(split, argument, '\0');)
        within = mentions(argument, name);
    }
    if (!within) continue;
    auto id = ProcessId::of(pid);
    if (id.alive()) found.push_back(id);
  }
  return found;
}

std::size_t endProcessesWithin(const fs::path& folder) {
  std::size_t ended = 0;
  // The limit on rounds keeps a program that is restarted again and again from holding the test
  // forever.
  for (int round = 0; round < 20; ++round) {
    auto found = processesWithin(folder);
    if (found.empty()) break;
    signalAlive(found, SIGKILL);
    waitForEnds(found, kKilledEndWithin);
    ended += found.size();
  }
  return ended;
}

std::vector<ProcessId> descendantsOf(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t p : allProcesses()) {
    if (auto stat = statOf(p)) children.emplace(stat->parent, p);
  }
  std::vector<ProcessId> found;
  std::vector<pid_t> parents{pid};
  std::set<pid_t> seen{pid};
  // Goes by index because the vector grows inside the loop. If 10 has children 11 and 12, and 11
  // has child 13, the result is 11, 12, 13, without 10 itself.
  for (std::size_t i = 0; i < parents.size(); ++i) {
    auto [from, to] = children.equal_range(parents[i]);
    for (auto it = from; it != to; ++it) {
      // The parents were read one after another while processes came and went, so they might form
      // a cycle; each id is followed once.
      if (!seen.insert(it->second).second) continue;
      parents.push_back(it->second);
      auto id = ProcessId::of(it->second);
      if (id.started != 0) found.push_back(id);
    }
  }
  return found;
}

void endAll(const std::vector<ProcessId>& processes, std::chrono::milliseconds grace) {
  signalAlive(processes, SIGTERM);
  if (waitForEnds(processes, grace)) return;
  signalAlive(processes, SIGKILL);
  waitForEnds(processes, kKilledEndWithin);
}

}  // namespace testing_support
