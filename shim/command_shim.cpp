#include "shim/command_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "board/bundle.h"
#include "board/home.h"

namespace CommandShim {
namespace {

constexpr std::string_view kHead =
    " (ADR-053). The app rewrites this file when it starts; edits are lost.\n"
    "APP=";

constexpr std::string_view kTail =
    "\n"
    "R=\"$APP/Contents/Resources\"\n"
    "if [ ! -x \"$R/node/bin/node\" ]; then\n"
    "  echo \"brell-osk: Brell_osk.app is no longer at $APP. Open the app once and it will fix this "
    "command.\" "
    ">&2\n"
    "  exit 127\n"
    "fi\n"
    "exec \"$R/node/bin/node\" \"$R/brell-osk/index.mjs\" \"$@\"\n";

static_assert(kHead.size() == 75);
static_assert(kTail.size() == 242);

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> readText(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !validUtf8(data)) return std::nullopt;
  return data;
}

std::string describe(int error) {
  return std::generic_category().message(error);
}

}  // namespace

std::filesystem::path target() {
  return Home::url() / ".local" / "bin" / "brell-osk";
}

std::string script(const std::string& appPath) {
  std::string quoted = "'";
  for (char c : appPath) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  std::string text = "#!/bin/sh\n";
  text += marker;
  text += kHead;
  text += quoted;
  text += kTail;
  return text;
}

std::string install(const std::filesystem::path& at, const std::string& appPath) {
  const std::string text = script(appPath);
  const std::string path = at.string();

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto destination = std::filesystem::read_symlink(at, ec);
      return "kept: " + path + " is a link to " + (ec ? std::string("?") : destination.string()) +
             " (an npm install); not replaced";
    }
    // Only a regular file can be a shim of ours; reading a device or a named pipe could block or never end.
    auto existing = S_ISREG(st.st_mode) ? readText(at) : std::nullopt;
    if (!existing ||
        (existing->find(marker) == std::string::npos && existing->find(legacyMarker) == std::string::npos)) {
      return "kept: " + path + " was not written by this app; not replaced";
    }
    if (*existing == text) return "unchanged";
  }

  const auto folder = at.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "failed: " + ec.message();

  const auto temp = folder / (".brell-osk." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "failed: " + describe(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return "failed: " + describe(error);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return "failed: " + describe(error);
  }
  ::chmod(temp.c_str(), 0755);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    std::filesystem::remove(temp, ec);
    return "failed: rename errno " + std::to_string(error);
  }
  return "written";
}

std::string install(const std::filesystem::path& at) {
  return install(at, Bundle_::bundlePath().string());
}

std::string install() {
  return install(target());
}

}  // namespace CommandShim
