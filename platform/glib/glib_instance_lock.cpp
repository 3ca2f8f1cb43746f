#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/glib/glib_ownership.h"
#include "platform/glib/instance_lock.h"

namespace platform {

namespace {

constexpr int kLockFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

bool regularFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

InstanceClaim claimInstance(const std::filesystem::path& lockFile) {
  InstanceClaim claim;
  if (!makeFolders(lockFile.parent_path(), 0700)) {
    claim.reason = "cannot create the folder " + lockFile.parent_path().string();
    return claim;
  }
  int fd = ::open(lockFile.c_str(), kLockFlags, 0600);
  // Something else at the name (a link, a named pipe, a folder, a socket) cannot be locked, and left there it
  // would let every start run unguarded: it is moved aside, and a new lock file takes its place.
  bool planted = fd < 0 ? (errno == ELOOP || errno == EISDIR || errno == ENXIO) : !regularFile(fd);
  if (planted) {
    if (fd >= 0) ::close(fd);
    std::string aside = lockFile.string() + ".not-a-file-" + std::to_string(::getpid());
    if (::rename(lockFile.c_str(), aside.c_str()) != 0) {
      claim.reason =
          lockFile.string() + " is not a regular file and cannot be moved aside: " + std::strerror(errno);
      return claim;
    }
    claim.reason = lockFile.string() + " was not a regular file; moved aside to " + aside;
    fd = ::open(lockFile.c_str(), kLockFlags | O_EXCL, 0600);
  }
  if (fd < 0) {
    claim.reason = lockFile.string() + ": " + std::strerror(errno);
    return claim;
  }
  if (!regularFile(fd)) {
    ::close(fd);
    claim.reason = lockFile.string() + " is not a regular file";
    return claim;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Kept open, and so locked, until the process ends.
    claim.outcome = InstanceClaim::Outcome::Held;
    return claim;
  }
  int error = errno;
  if (error == EWOULDBLOCK) {
    // The holder watches the file: a change asks it to raise its window.
    if (::ftruncate(fd, 0) != 0 || ::write(fd, "raise\n", 6) != 6) {
      // Not raised; the later start still ends and says so.
    }
    ::close(fd);
    claim.outcome = InstanceClaim::Outcome::HeldByAnother;
    return claim;
  }
  ::close(fd);
  claim.reason = lockFile.string() + ": " + std::strerror(error);
  return claim;
}

void watchInstanceRequests(const std::filesystem::path& lockFile, std::function<void()> raise) {
  g_autoptr(GFile) file = g_file_new_for_path(lockFile.c_str());
  GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
  if (!monitor) return;
  // Alive as long as the process: the monitor and its handler are never released.
  using Raise = std::function<void()>;
  auto boxed = gtk::box(std::move(raise));
  g_signal_connect_data(
      monitor, "changed",
      G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
        if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) gtk::Box<Raise>::of(data)();
      }),
      boxed.data, boxed.closureDestroy, GConnectFlags(0));
}

}  // namespace platform
