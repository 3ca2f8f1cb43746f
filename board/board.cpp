#include "board/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "board/app_log.h"
#include "board/bundle.h"
#include "board/bundled_node.h"
#include "board/home.h"
#include "platform/background.h"
#include "platform/files.h"
#include "platform/http_probe.h"
#include "platform/paths.h"
#include "platform/sockets.h"
#include "platform/text.h"

namespace {

constexpr int kFallbackPort = 4141;
constexpr const char* kDefaultShell = "/bin/sh";
// The login shell prints its PATH between these marks, so that whatever its startup files print around it
// (a greeting, a fortune) stays out. The command spells them with octal escapes: a shell that echoes its
// command line does not produce them.
constexpr std::string_view kPathBegin = "\036BRELL_OSK_PATH\037";
constexpr std::string_view kPathEnd = "\037BRELL_OSK_PATH\036";
constexpr const char* kLoginCommand = "printf '\\036BRELL_OSK_PATH\\037%s\\037BRELL_OSK_PATH\\036' \"$PATH\"";
// A PATH is a few kilobytes at most; a shell that prints more is not kept in memory.
constexpr std::size_t kShellOutputCap = 256 * 1024;
constexpr double kProbeRequestTimeout = 1.0;
// Readiness is asked often while the server is most likely coming up, then at the usual pace.
constexpr double kProbeQuickPause = 0.025;
constexpr double kProbeQuickPhase = 1.0;
constexpr double kProbePause = 0.25;

std::string withCommandFolder(const std::string& path) {
  // ~/.local/bin holds the terminal command; the server's agents must find it.
  std::string commandFolder = (Home::url() / ".local" / "bin").string();
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (end - begin == commandFolder.size() && path.compare(begin, end - begin, commandFolder) == 0) {
      return path;
    }
    begin = end + 1;
  }
  return commandFolder + ":" + path;
}

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

// The one way a server is ended: SIGTERM, on which it exits cleanly, then SIGKILL once `graceSeconds` have
// passed.
void endServer(platform::Process& process, double graceSeconds) {
  process.terminate();
  if (!process.waitUntil(std::chrono::steady_clock::now() + seconds(graceSeconds))) process.kill();
}

// The board log is a new file each run, moved into place over whatever was at its name: a link there is
// replaced, not followed; a named pipe is replaced, never opened; and a board still running from an earlier
// launch keeps writing to its own file instead of having it emptied. The previous run's log, when it is a
// regular file with something in it, is kept as board.log.1, so that the output of a run that crashed is
// still there after the next start.
int freshLog(const std::filesystem::path& logPath) {
  std::string temporary = logPath.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  ::fchmod(fd, 0644);
  struct stat previous;
  if (::lstat(logPath.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) && previous.st_size > 0) {
    // Not kept (a folder at board.log.1): the previous log is replaced as before.
    std::string kept = logPath.string() + ".1";
    ::rename(logPath.c_str(), kept.c_str());
  }
  if (::rename(temporary.c_str(), logPath.c_str()) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category());
  }
  return fd;
}

// A new board log: in the log folder, else (read-only, a file in its place, a folder at board.log) in the
// runtime folder, else the app's own standard error. `text` gets the log's place as the user names it.
int openLog(std::string& text) {
  for (const auto& folder : {Bundle_::logDir(), Bundle_::fallbackLogDir()}) {
    try {
      int fd = freshLog(folder / "board.log");
      text = Bundle_::folderText(folder / "board.log");
      return fd;
    } catch (const std::system_error&) {
      // the next place
    }
  }
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  text = "standard error";
  return fd;
}

// A socket listening on 127.0.0.1 at a port the kernel picks (its number into `port`), or -1.
int loopbackListener(std::int64_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string accessFileText(std::int64_t port, const std::string& key) {
  return "{\"port\":" + std::to_string(port) + ",\"url\":\"http://127.0.0.1:" + std::to_string(port) +
         "\",\"header\":\"" + Board::keyHeader + "\",\"key\":\"" + key + "\"}\n";
}

// The access file's folder is the app's own: made 0700, and used only when it is a real folder of this
// account (not a link, not another account's).
bool ownRuntimeFolder(const std::filesystem::path& folder) {
  if (!platform::makeFolders(folder, 0700)) return false;
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  return (info.st_mode & 07777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

std::string Board::newKey() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key += digits[byte >> 4];
    key += digits[byte & 15];
  }
  return key;
}

std::filesystem::path Board::workingFolder() {
  return Bundle_::dataDir();
}

std::filesystem::path Board::accessFile() {
  return platform::userRuntimeDirectory() / "Brell_osk" / "board.json";
}

std::shared_ptr<Board> Board::create(platform::MainQueue& queue) {
  return std::make_shared<Board>(queue);
}

Board::Board(platform::MainQueue& queue) : queue_(queue) {}

Board::~Board() {
  if (log_ >= 0) ::close(log_);
}

std::optional<std::string> Board::storageProblem() {
  auto folder = Bundle_::dataDir();
  std::error_code ec;
  // The folder itself, or the nearest of its parents that is there: the one a write would meet.
  auto existing = folder;
  while (existing.has_relative_path() &&
         !std::filesystem::exists(std::filesystem::symlink_status(existing, ec)))
    existing = existing.parent_path();
  std::string cannotWrite = "Brell_osk cannot write to " + Bundle_::folderText(folder);
  if (!std::filesystem::is_directory(existing, ec)) return cannotWrite;
  if (::access(existing.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
    return cannotWrite;
  struct statvfs space;
  if (::statvfs(existing.c_str(), &space) == 0 && space.f_bavail == 0) return std::string("The disk is full");
  return std::nullopt;
}

std::string Board::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

int Board::freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallbackPort;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  address.sin_port = 0;
  int port = kFallbackPort;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string Board::pathFromShellOutput(std::string_view output) {
  std::string path;
  auto from = output.find(kPathBegin);
  if (from != std::string_view::npos) {
    from += kPathBegin.size();
    auto to = output.find(kPathEnd, from);
    if (to != std::string_view::npos) path = std::string(output.substr(from, to - from));
  }
  if (path.empty() || !platform::validUtf8(path)) path = fallbackPath;
  return withCommandFolder(path);
}

std::string Board::loginShell() {
  if (const char* shellVariable = std::getenv("SHELL"); shellVariable && *shellVariable) return shellVariable;
  // Not every account has SHELL (a session started by a service, a cron job): the password database says
  // which shell the account logs in with.
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_shell && *account->pw_shell)
    return account->pw_shell;
  return kDefaultShell;
}

void Board::loginPath(std::function<void(std::string)> done, double timeoutSeconds, double graceSeconds) {
  platform::SpawnOptions options;
  options.executable = loginShell();
  options.arguments = {"-l", "-c", kLoginCommand};
  options.standardInput = platform::SpawnOptions::Stream::Null;
  options.standardError = platform::SpawnOptions::Stream::Null;
  // A shell still running when the app ends goes with it.
  options.parentDeathSignal = SIGKILL;
  platform::RunLimits limits;
  limits.limit = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(timeoutSeconds));
  limits.killAfter = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(graceSeconds));
  limits.maxOutput = kShellOutputCap;
  platform::runForOutput(options, limits, [done = std::move(done)](platform::RunResult result) {
    // What the cap cut off cannot hold a PATH between both marks, so a truncated answer needs no test of its
    // own.
    bool answered = result.outcome == platform::RunResult::Outcome::Finished;
    done(pathFromShellOutput(answered ? std::string_view(result.output) : std::string_view()));
  });
}

void Board::start(const std::string& path) {
  // The end of a server is reported only once it has been reaped, so a restart never meets the old one.
  if (process_ && process_->running())
    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy));
  adopt(launch(path, log_));
}

Board::Launched Board::launch(const std::string& path, int log) {
  Launched launched;
  launched.key = newKey();
  int listener = loopbackListener(launched.port);
  if (listener < 0) launched.port = freePort();

  auto folder = workingFolder();
  if (!platform::makeFolders(folder, 0755)) {
    // Asked again for the reason, which the first attempt does not tell.
    std::error_code reason;
    std::filesystem::create_directories(folder, reason);
    if (!reason) reason = std::make_error_code(std::errc::not_a_directory);
    if (listener >= 0) ::close(listener);
    throw std::system_error(reason, "cannot make its data folder " + Bundle_::folderText(folder));
  }

  bool newLog = log < 0;
  try {
    launched.log = newLog ? openLog(launched.logText) : log;
  } catch (...) {
    if (listener >= 0) ::close(listener);
    throw;
  }

  auto options = BundledNode::run(Bundle_::server(), {"--no-open", "--port", std::to_string(launched.port)});
  options.environment->set("PATH", path);
  options.environment->set("BOARD_PORT", std::to_string(launched.port));
  options.environment->set("BRELL_OSK_APP", "1");
  options.environment->set("BRELL_OSK_APP_VERSION", Bundle_::version());
  options.environment->set(keyVariable, launched.key);
  if (listener >= 0) {
    options.environment->set(listenVariable, std::to_string(listenDescriptor));
    options.inheritedDescriptors = {{listener, listenDescriptor}};
  } else {
    options.environment->remove(listenVariable);
  }
  options.workingDirectory = folder;
  options.standardOutput = platform::SpawnOptions::Stream::File;
  options.standardError = platform::SpawnOptions::Stream::File;
  options.outputDescriptor = launched.log;
  // The board ends with the app even when the app dies without quitting (a crash, kill -9); the server exits
  // cleanly on SIGTERM.
  options.parentDeathSignal = SIGTERM;

  std::error_code error;
  launched.process = platform::Process::spawn(options, error);
  // The server holds the socket now; the app's copy would keep the port taken after the server ends.
  if (listener >= 0) ::close(listener);
  if (!launched.process) {
    if (newLog) ::close(launched.log);
    throw std::system_error(error);
  }
  return launched;
}

void Board::adopt(Launched launched) {
  if (launched.log != log_) {
    if (log_ >= 0) ::close(log_);
    log_ = launched.log;
    logText_ = launched.logText;
  }
  port = launched.port;
  key_ = std::move(launched.key);
  auto access = accessFile();
  if (!ownRuntimeFolder(access.parent_path())) {
    appLog("board: " + access.parent_path().string() + " is not a private folder of this user; " +
           access.filename().string() + " is not written");
  } else if (auto failure = platform::replaceFile(access, accessFileText(port, key_), 0600)) {
    appLog("board: cannot write " + access.string() + ": " + *failure);
  }
  std::weak_ptr<Board> weak = weak_from_this();
  launched.process->watchExit([weak](int status) {
    auto board = weak.lock();
    if (!board || !board->onExit) return;
    board->onExit(status);
  });
  process_ = std::move(launched.process);
  stopped_ = false;
  answeredByAnother_ = false;
}

void Board::stop(double graceSeconds) {
  if (!process_ || stopped_) return;
  // The key dies with the server: its file goes, whether or not the server still ran.
  removeAccessFile();
  if (!process_->running()) return;
  stopped_ = true;
  onExit = nullptr;
  endServer(*process_, graceSeconds);
}

void Board::Launched::discard(double graceSeconds) {
  if (process && process->running()) endServer(*process, graceSeconds);
  if (log >= 0) ::close(log);
  log = -1;
}

void Board::removeAccessFile() {
  // Only the file this board wrote: another run's (a second app that could not start its own board) stays.
  auto access = accessFile();
  auto text = platform::readRegularFile(access, 4096);
  if (text && *text == accessFileText(port, key_)) ::unlink(access.c_str());
}

void Board::waitReady(double timeout, std::function<void(bool)> done) {
  auto now = std::chrono::steady_clock::now();
  probe(now, now + seconds(timeout), std::move(done));
}

void Board::probe(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point deadline,
                  std::function<void(bool)> done) {
  auto self = shared_from_this();
  platform::httpAnswers(
      baseURL() + "/api/version", kProbeRequestTimeout,
      [self, began, deadline, done = std::move(done)](bool answered) mutable {
        if (answered) {
          // Any program can bind the port in the moment between `freePort` and the server's own listen, and
          // answer in its place: only the started process's own socket is the board. Finding the socket's
          // holder walks /proc, which on a busy desktop takes long enough to stall the window, so it runs on
          // a pool thread and answers back here.
          if (!self->process_) {
            self->answeredByAnother_ = true;
            return done(false);
          }
          auto owner = std::make_shared<platform::ListenerOwner>(platform::ListenerOwner::Unknown);
          platform::runInBackground(
              [owner, pid = self->process_->pid(), port = static_cast<int>(self->port)] {
                *owner = platform::loopbackListenerOwner(pid, port);
              },
              [self, owner, done = std::move(done)] {
                bool ours = *owner == platform::ListenerOwner::Process;
                self->answeredByAnother_ = !ours;
                done(ours);
              });
          return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now > deadline || !self->process_ || !self->process_->running()) return done(false);
        double pause = now - began < seconds(kProbeQuickPhase) ? kProbeQuickPause : kProbePause;
        self->queue_.postAfter(pause, [self, began, deadline, done = std::move(done)]() mutable {
          self->probe(began, deadline, std::move(done));
        });
      });
}
