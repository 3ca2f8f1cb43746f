#include "board/app_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "board/bundle.h"
#include "platform/files.h"

namespace {

// Lines from the threads of this process stay whole because each is written under this lock; lines from
// another process (a second app instance) stay whole because each is one append.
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
    // Only a regular file is appended to: a link, a named pipe or a device at app.log is never written. A
    // line that the log folder does not take (read-only, a file in its place, a full disk) goes to app.log
    // in the runtime folder, and failing that to standard error.
    if (platform::appendToFile(path, line)) return;
    if (platform::appendToFile(Bundle_::fallbackLogDir() / "app.log", line)) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory or a path error: the line is lost, the caller is never disturbed.
  }
}
