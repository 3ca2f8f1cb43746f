#include "shim/command_shim.h"

#include <unistd.h>

#include <optional>
#include <system_error>

#include "board/bundle.h"
#include "board/home.h"
#include "shim/own_file.h"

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
  OwnFile::Rule rule;
  rule.markers = {marker, legacyMarker};
  rule.readLimit = kScriptLimit;
  rule.textOnly = true;
  rule.mode = 0755;
  rule.failureNamesFile = false;
  rule.linkDetail = [](const std::filesystem::path& link) {
    std::error_code ec;
    auto destination = std::filesystem::read_symlink(link, ec);
    return " to " + (ec ? std::string("?") : destination.string()) + " (an npm install)";
  };
  // A shim that works is never swapped for one that cannot (a bare executable, or a bundle without its
  // runtime).
  rule.keep = [&](const std::string& existing) -> std::optional<std::string> {
    auto current = appOf(existing);
    if (current && runnable(*current) && !runnable(appPath)) {
      return "kept: " + at.string() + " runs the app at " + *current + ", and " + appPath +
             " holds no runnable app; not replaced";
    }
    return std::nullopt;
  };
  return OwnFile::write(at, script(appPath), rule);
}

std::string install(const std::filesystem::path& at) {
  return install(at, Bundle_::bundlePath().string());
}

std::string install() {
  return install(target());
}

}  // namespace CommandShim
