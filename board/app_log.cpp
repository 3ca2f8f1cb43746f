#include "board/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "board/bundle.h"

namespace {

// Lines from the threads of this process stay whole because each is written under this lock; lines from
// another process (a second app instance) stay whole because each is one write() to a file opened with
// O_APPEND.
std::mutex appLogMutex;

}  // namespace

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

void appLog(const std::string& message) {
  try {
    std::string line = isoTimestamp() + " " + message + "\n";
    auto path = Bundle_::logDir() / "app.log";
    std::lock_guard lock(appLogMutex);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;  // disk full or an I/O error: the rest of the line is lost, earlier lines stay
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
  } catch (...) {
    // Out of memory or a path error: the line is lost, the caller is never disturbed.
  }
}
