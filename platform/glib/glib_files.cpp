#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

// Opens `path` for `flags` without waiting for the other end of a named pipe or for a device; keeps the
// descriptor only when it is a regular file. -1 otherwise.
int openRegular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Back to ordinary blocking I/O for the regular file itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> replaceFile(const std::filesystem::path& path, std::string_view bytes, int mode) {
  g_autoptr(GError) error = nullptr;
  if (g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                               G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
    return std::nullopt;
  }
  // GLib says "Failed to … “<temporary name>”: <the system's reason>"; the caller wants the reason alone.
  std::string reason = error ? error->message : "Input/output error";
  if (auto colon = reason.rfind(": "); colon != std::string::npos) reason.erase(0, colon + 2);
  return reason;
}

bool makeFolders(const std::filesystem::path& folder, int mode) {
  if (folder.empty()) return false;
  g_mkdir_with_parents(folder.c_str(), mode);
  return g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR);
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit) {
  int fd = openRegular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string data;
  char chunk[4096];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      ok = false;
      break;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

bool appendToFile(const std::filesystem::path& path, std::string_view bytes) {
  int fd = openRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool whole = done == bytes.size();
  if (!whole && done > 0) {
    // With O_APPEND the offset now stands just past the piece this call wrote: cut the piece off again, so
    // that the next append starts on a fresh line instead of being glued to half of this one.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(done)) {
      int ignored = ::ftruncate(fd, end - static_cast<off_t>(done));
      (void)ignored;
    }
  }
  ::close(fd);
  return whole;
}

Exchange exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second,
                         std::string* reason) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
    return Exchange::done;
  }
  int error = errno;
  if (reason) *reason = std::strerror(error);
  // EINVAL: the file system has no exchange; ENOSYS: the kernel has no renameat2.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return Exchange::unsupported;
  return Exchange::failed;
}

}  // namespace platform
