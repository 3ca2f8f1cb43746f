#include "shim/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "board/bundle.h"
#include "platform/paths.h"

namespace DesktopEntry {
namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned cp = 0, min = 0;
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

// A value of type string in a desktop entry: backslashes doubled (the path has no line breaks).
std::string escapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of the Exec key: always in double quotes, with the four characters that stay special inside
// them escaped, "%" doubled (field codes), and then escaped once more as a string value.
std::string execArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

std::optional<std::string> readRegular(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string describe(int error) {
  return std::generic_category().message(error);
}

// Puts `text` at `at` unless something that is not the app's own is there.
std::string writeOwnFile(const std::filesystem::path& at, const std::string& text) {
  const std::string path = at.string();
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "kept: " + path + " is a link; not replaced";
    // Only a regular file can be ours; reading a device or a named pipe could block or never end.
    auto existing = S_ISREG(st.st_mode) ? readRegular(at) : std::nullopt;
    if (!existing || existing->find(marker) == std::string::npos) {
      return "kept: " + path + " was not written by this app; not replaced";
    }
    if (*existing == text) return "unchanged";
  }
  const auto folder = at.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "failed: " + path + ": " + ec.message();
  const auto temp = folder / ("." + at.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "failed: " + path + ": " + describe(errno);
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return "failed: " + path + ": " + describe(error);
  }
  return "written";
}

bool validElement(std::string_view element) {
  if (element.empty() || (element[0] >= '0' && element[0] <= '9')) return false;
  for (char c : element) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string identifierOr(const std::optional<std::string>& identifier) {
  if (!identifier || identifier->size() > 255) return std::string(defaultIdentifier);
  std::string_view rest = *identifier;
  int elements = 0;
  while (true) {
    auto dot = rest.find('.');
    if (!validElement(rest.substr(0, dot))) return std::string(defaultIdentifier);
    ++elements;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return elements >= 2 ? *identifier : std::string(defaultIdentifier);
}

std::filesystem::path entryPath(const std::string& identifier) {
  return platform::userDataDirectory() / "applications" / (identifier + ".desktop");
}

std::filesystem::path iconPath(const std::string& identifier) {
  return platform::userDataDirectory() / "icons" / "hicolor" / "scalable" / "apps" / (identifier + ".svg");
}

std::optional<std::string> text(const std::string& appPath, const std::string& identifier) {
  if (!validUtf8(appPath) || appPath.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  const std::string executable = appPath + "/Contents/MacOS/Brell_osk";
  std::string out = "[Desktop Entry]\n";
  out += "# ";
  out += marker;
  out += ". The app rewrites this file when it starts; edits are lost.\n";
  out += "Type=Application\n";
  out += "Name=Brell_osk\n";
  out += "GenericName=Work Board\n";
  out += "Comment=A local work board on which software agents run tasks\n";
  out += "Exec=" + execArgument(executable) + "\n";
  out += "TryExec=" + escapeValue(executable) + "\n";
  out += "Icon=" + identifier + "\n";
  out += "Terminal=false\n";
  out += "StartupNotify=true\n";
  out += "StartupWMClass=Brell_osk\n";
  out += "Categories=Development;ProjectManagement;\n";
  return out;
}

std::string install(const std::string& appPath, const std::optional<std::string>& identifier) {
  const std::string id = identifierOr(identifier);
  auto entry = text(appPath, id);
  if (!entry) return "failed: the app's path cannot stand in a desktop entry";
  auto iconSource = std::filesystem::path(appPath) / "Contents" / "Resources" / "brell_osk.svg";
  auto icon = readRegular(iconSource);
  if (!icon || icon->find(marker) == std::string::npos) {
    return "failed: the app bundle has no icon at " + iconSource.string();
  }
  std::string entryResult = writeOwnFile(entryPath(id), *entry);
  if (entryResult != "written" && entryResult != "unchanged") return entryResult;
  std::string iconResult = writeOwnFile(iconPath(id), *icon);
  if (iconResult != "written" && iconResult != "unchanged") return iconResult;
  return entryResult == "unchanged" && iconResult == "unchanged" ? "unchanged" : "written";
}

std::string install() {
  return install(Bundle_::bundlePath().string(), Bundle_::identifier());
}

}  // namespace DesktopEntry
