// The diagnostic trail for the display tests.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/glib/trace.h"

namespace platform::gtk {
namespace {

const char* tracePath() {
  // Looked up once, on the first call, so setting the variable later does not turn tracing on; an
  // empty value counts as unset.
  static const char* path = std::getenv("BRELL_OSK_UI_TRACE");
  return path && *path ? path : nullptr;
}

}  // namespace

bool tracing() {
  return tracePath() != nullptr;
}

void trace(const std::string& line) {
  const char* path = tracePath();
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Text and newline go out in a single appending write, so another writer's line cannot land
  // between them.
  std::string whole = line + "\n";
  ssize_t written = ::write(fd, whole.data(), whole.size());
  (void)written;
  ::close(fd);
}

}  // namespace platform::gtk
