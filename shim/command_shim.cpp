#include "shim/command_shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "board/bundle.h"
#include "board/home.h"
#include "platform/files.h"
#include "platform/text.h"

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

// Anything larger than this is no shim of ours.
constexpr size_t kScriptLimit = 64 * 1024;

std::optional<std::string> readText(const std::filesystem::path& path) {
  auto data = platform::readRegularFile(path, kScriptLimit);
  if (!data || !platform::validUtf8(*data)) return std::nullopt;
  return data;
}

// Whether a shim for the bundle at `appPath` can run: the path is absolute and the bundle holds an executable
// Node.js runtime.
bool runnable(const std::string& appPath) {
  if (appPath.empty() || appPath.front() != '/') return false;
  return ::access((std::filesystem::path(appPath) / "Contents/Resources/node/bin/node").c_str(), X_OK) == 0;
}

// The bundle path that a shim of ours names on its "APP=" line (a shell word of single-quoted pieces and
// \' escapes), or nothing when the line cannot be read.
std::optional<std::string> appOf(const std::string& text) {
  auto start = text.find("\nAPP=");
  if (start == std::string::npos) return std::nullopt;
  std::string value;
  for (size_t at = start + 5; at < text.size() && text[at] != '\n';) {
    if (text[at] == '\'') {
      auto close = text.find('\'', at + 1);
      if (close == std::string::npos) return std::nullopt;
      value += text.substr(at + 1, close - at - 1);
      at = close + 1;
    } else if (text.compare(at, 2, "\\'") == 0) {
      value += '\'';
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  return value;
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
  // A relative or empty path would make the script run whatever lies at that name in the user's current
  // folder.
  if (appPath.empty() || appPath.front() != '/') {
    return "failed: the app cannot find its own bundle, so no terminal command is written";
  }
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
    // A shim that works is never swapped for one that cannot (a bare executable, or a bundle without its
    // runtime).
    auto current = appOf(*existing);
    if (current && runnable(*current) && !runnable(appPath)) {
      return "kept: " + path + " runs the app at " + *current + ", and " + appPath +
             " holds no runnable app; not replaced";
    }
  }

  const auto folder = at.parent_path();
  if (!platform::makeFolders(folder, 0755)) return "failed: cannot create the folder " + folder.string();

  if (auto error = platform::replaceFile(at, text, 0755)) return "failed: " + *error;
  return "written";
}

std::string install(const std::filesystem::path& at) {
  return install(at, Bundle_::bundlePath().string());
}

std::string install() {
  return install(target());
}

}  // namespace CommandShim
