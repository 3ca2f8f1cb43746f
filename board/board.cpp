#include "board/board.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "board/bundle.h"
#include "board/home.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr int kFallbackPort = 4141;
constexpr const char* kFallbackPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kDefaultShell = "/bin/zsh";
constexpr const char* kWorkingFolderName = "Brell OSK";
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr auto kProbeRequestTimeout = std::chrono::milliseconds(1000);
constexpr auto kProbeRetryPause = std::chrono::milliseconds(250);

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One GET of `url` with a one-second limit. True when any HTTP answer came back, whatever its status.
bool httpAnswers(const std::string& url) {
  ensureCurl();
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kProbeRequestTimeout.count()));
  // The board is on loopback: a proxy from the environment must neither see the request nor answer for the
  // board.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status > 0;
}

}  // namespace

std::shared_ptr<Board> Board::create(platform::MainQueue& queue) {
  return std::make_shared<Board>(queue);
}

Board::Board(platform::MainQueue& queue) : queue_(queue) {}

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

std::string Board::loginPath(double timeoutSeconds) {
  std::string path = kFallbackPath;
  const char* shellVariable = std::getenv("SHELL");
  platform::SpawnOptions options;
  options.executable = shellVariable ? shellVariable : kDefaultShell;
  options.arguments = {"-l", "-c", "printf %s \"$PATH\""};
  options.standardInput = platform::SpawnOptions::Stream::Null;
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  options.standardError = platform::SpawnOptions::Stream::Null;
  std::error_code error;
  auto shell = platform::Process::spawn(options, error);
  if (!shell) return path;

  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
  if (!shell->waitUntil(deadline, kStopPoll)) {
    shell->terminate();  // not waited for: the wrapper reaps it when it ends
    return path;
  }
  std::string text = shell->readOutput();
  if (!platform::validUtf8(text)) text.clear();
  if (!text.empty()) path = text;

  // ~/.local/bin holds the terminal command; the server's agents must find it.
  std::string commandFolder = (Home::url() / ".local" / "bin").string();
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin && path.compare(begin, end - begin, commandFolder) == 0 &&
        end - begin == commandFolder.size()) {
      return path;
    }
    begin = end + 1;
  }
  return commandFolder + ":" + path;
}

void Board::start() {
  port = freePort();

  std::error_code ignored;
  auto workingFolder = platform::userDataDirectory() / kWorkingFolderName;
  std::filesystem::create_directories(workingFolder, ignored);

  // The log holds this run's output only: emptied here, then appended to by the server.
  auto logPath = Bundle_::logDir() / "board.log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) throw std::system_error(errno, std::generic_category());
  ::close(logFd);

  auto environment = platform::Environment::current();
  environment.set("PATH", loginPath());
  environment.set("BOARD_PORT", std::to_string(port));
  environment.set("BRELL_OSK_APP", "1");
  environment.set("BRELL_OSK_APP_VERSION", Bundle_::version());

  platform::SpawnOptions options;
  options.executable = Bundle_::node();
  options.arguments = {Bundle_::server().string(), "--no-open", "--port", std::to_string(port)};
  options.environment = std::move(environment);
  options.workingDirectory = workingFolder;
  options.standardInput = platform::SpawnOptions::Stream::Null;
  options.standardOutput = platform::SpawnOptions::Stream::File;
  options.standardError = platform::SpawnOptions::Stream::File;
  options.outputFile = logPath;
#ifdef __linux__
  // The board ends with the app even when the app dies without quitting (a crash, kill -9); the server exits
  // cleanly on SIGTERM.
  options.parentDeathSignal = SIGTERM;
#endif

  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) throw std::system_error(error);

  std::weak_ptr<Board> weak = weak_from_this();
  platform::MainQueue* queue = &queue_;
  process->watchExit([weak, queue](int status) {
    queue->post([weak, status] {
      auto board = weak.lock();
      if (!board || !board->onExit) return;
      board->onExit(status);
    });
  });
  process_ = std::move(process);
  stopped_ = false;
}

void Board::stop(double graceSeconds) {
  if (!process_ || stopped_ || !process_->running()) return;
  stopped_ = true;
  onExit = nullptr;
  process_->terminate();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(graceSeconds));
  if (!process_->waitUntil(deadline, kStopPoll)) process_->kill();
}

void Board::waitReady(double timeout, std::function<void(bool)> done) {
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  auto self = shared_from_this();
  std::thread([self, deadline, done = std::move(done)]() mutable {
    const std::string url = self->baseURL() + "/api/version";
    bool ready = false;
    for (;;) {
      if (httpAnswers(url)) {
        ready = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      auto process = self->process_;
      if (!process || !process->running()) break;
      std::this_thread::sleep_for(kProbeRetryPause);
    }
    self->queue_.post([done = std::move(done), ready] { done(ready); });
  }).detach();
}
