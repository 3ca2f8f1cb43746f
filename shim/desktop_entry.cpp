#include "shim/desktop_entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "board/bundle.h"
#include "platform/files.h"
#include "platform/folder_handler.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shim/own_file.h"

namespace DesktopEntry {
namespace {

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

// A launcher entry or an icon of ours is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kReadLimit = 1024 * 1024;

std::optional<std::string> readRegular(const std::filesystem::path& path) {
  return platform::readRegularFile(path, kReadLimit);
}

// Puts `text` at `at` unless something that is not the app's own is there.
std::string writeOwnFile(const std::filesystem::path& at, const std::string& text) {
  OwnFile::Rule rule;
  rule.markers = {marker};
  rule.readLimit = kReadLimit;
  return OwnFile::write(at, text, rule);
}

}  // namespace

std::string identifierOr(const std::optional<std::string>& identifier) {
  return identifier && platform::validApplicationId(*identifier) ? *identifier
                                                                 : std::string(defaultIdentifier);
}

std::filesystem::path entryPath(const std::string& identifier) {
  return platform::userDataDirectory() / "applications" / (identifier + ".desktop");
}

std::filesystem::path iconPath(const std::string& identifier) {
  return platform::userDataDirectory() / "icons" / "hicolor" / "scalable" / "apps" / (identifier + ".svg");
}

std::optional<std::string> text(const std::string& appPath, const std::string& identifier) {
  if (!platform::validUtf8(appPath) || appPath.find_first_of("\n\r") != std::string::npos)
    return std::nullopt;
  const std::string executable = appPath + "/Contents/MacOS/Brell_osk";
  std::string out = "[Desktop Entry]\n";
  out += "# ";
  out += marker;
  out += ". The app rewrites this file when it starts; edits are lost.\n";
  out += "Type=Application\n";
  out += "Name=Brell_osk\n";
  out += "GenericName=Work Board\n";
  out += "Comment=A local work board on which software agents run tasks\n";
  // %F: the folders a file manager opens with the app. The entry names the folder type so that "Open With"
  // offers it, and writes no default: the desktop's file manager stays the handler of folders.
  // GLib looks for the Exec line's program before it expands "%%" to "%", so a program path that holds a
  // "%" is never found and the entry is rejected. `env` then runs it: the path becomes an argument, which
  // is expanded before it is used.
  const std::string launcher = executable.find('%') != std::string::npos ? "env " : "";
  out += "Exec=" + launcher + execArgument(executable) + " %F\n";
  out += "TryExec=" + escapeValue(executable) + "\n";
  out += "Icon=" + identifier + "\n";
  out += "Terminal=false\n";
  out += "StartupNotify=true\n";
  out += "StartupWMClass=Brell_osk\n";
  out += "Categories=Development;ProjectManagement;\n";
  out += "MimeType=inode/directory;\n";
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
  if (!OwnFile::inPlace(entryResult)) return entryResult;
  std::string iconResult = writeOwnFile(iconPath(id), *icon);
  if (!OwnFile::inPlace(iconResult)) return iconResult;
  bool same = entryResult == OwnFile::unchanged && iconResult == OwnFile::unchanged;
  return std::string(same ? OwnFile::unchanged : OwnFile::written);
}

std::string install() {
  return install(Bundle_::bundlePath().string(), Bundle_::identifier());
}

namespace {

// The program in one of PATH's folders, else in /usr/bin; empty when there is none.
std::filesystem::path findProgram(const std::string& name) {
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) {
      if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
    }
  }
  folders.emplace_back("/usr/bin");
  for (const auto& folder : folders) {
    std::error_code ec;
    auto candidate = folder / name;
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// update-desktop-database on the applications folder, when the cache needs it.
std::string refreshCache(const std::string& identifier, bool entryChanged) {
  auto folder = entryPath(identifier).parent_path();
  auto cache = folder / "mimeinfo.cache";
  auto known = readRegular(cache);
  if (!entryChanged && known && known->find(identifier + ".desktop") != std::string::npos) {
    return "MIME cache unchanged";
  }
  auto program = findProgram("update-desktop-database");
  if (program.empty()) return "MIME cache not refreshed: update-desktop-database is not installed";
  platform::SpawnOptions options;
  options.executable = program;
  options.arguments = {"-q", folder.string()};
  platform::RunLimits limits;
  limits.limit = std::chrono::seconds(10);
  auto run = platform::runForOutputBlocking(options, limits);
  if (run.outcome != platform::RunResult::Outcome::Finished || run.status != 0) {
    return "MIME cache not refreshed: update-desktop-database " +
           std::string(run.outcome == platform::RunResult::Outcome::TimedOut ? "took too long"
                       : run.outcome == platform::RunResult::Outcome::LaunchFailed
                           ? "did not start"
                           : "failed (" + std::to_string(run.status) + ")");
  }
  return "MIME cache refreshed";
}

}  // namespace

std::string refreshMimeCache(const std::string& identifier, bool entryChanged) {
  std::string result = refreshCache(identifier, entryChanged);
  std::string handler = platform::keepFolderHandler(identifier + ".desktop");
  return handler.empty() ? result : result + "; " + handler;
}

}  // namespace DesktopEntry
