/*
 * Works out where the app's own resources and the user's log, data and lock files lie. Resource
 * lookups start at `bundlePath`, which prefers the override to the running executable; `resources`
 * then picks `Contents/Resources` or the bare folder, and `node`, `server` and `cli` append to
 * that. Log, data and lock paths come from the user's directories and do not depend on the bundle.
 * The override is the one piece of shared state, guarded by its mutex.
 */
#include "board/bundle.h"

#include <mutex>
#include <system_error>

#include "board/home.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Bundle_ {
namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> overridden;

std::filesystem::path contentsOf(const std::filesystem::path& bundle) {
  return bundle / "Contents";
}

bool hasContents(const std::filesystem::path& bundle) {
  std::error_code ec;
  // The `error_code` form returns false for a folder that is absent or cannot be examined, where
  // the other form could throw.
  return std::filesystem::is_directory(contentsOf(bundle), ec);
}

}  // namespace

// Works on the path's text alone: `/opt/X.app/Contents/MacOS/x` gives `/opt/X.app`, while
// `/usr/bin/x` gives `/usr/bin`.
std::filesystem::path bundlePathFor(const std::filesystem::path& executable) {
  auto macos = executable.parent_path();
  auto contents = macos.parent_path();
  // "/Contents/MacOS/x" has no bundle folder above Contents: a bare executable.
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      !contents.parent_path().filename().empty()) {
    return contents.parent_path();
  }
  return executable.parent_path();
}

std::filesystem::path bundlePath() {
  {
    std::lock_guard lock(overrideMutex);
    // An override holding an empty path still counts as set, so it is returned as it is. The copy
    // is made while the lock is held.
    if (overridden) return *overridden;
  }
  auto executable = platform::executablePath();
  return executable.is_absolute() ? bundlePathFor(executable) : std::filesystem::path();
}

std::filesystem::path resources() {
  auto bundle = bundlePath();
  // An empty bundle must stop here: joined with "Contents" it would be looked up in the working
  // folder.
  if (!bundle.is_absolute()) return {};
  return hasContents(bundle) ? contentsOf(bundle) / "Resources" : bundle;
}

namespace {

// `relative` inside the resource folder; empty when there is none.
std::filesystem::path inResources(const std::filesystem::path& relative) {
  auto folder = resources();
  // Joining onto an empty folder would yield a relative path, so the empty one is passed on.
  return folder.empty() ? folder : folder / relative;
}

}  // namespace

std::filesystem::path node() {
  return inResources("node/bin/node");
}

std::filesystem::path server() {
  return inResources("brell-osk/board/packages/board/server.mjs");
}

std::filesystem::path cli() {
  return inResources("brell-osk/index.mjs");
}

std::optional<std::string> missing() {
  auto bundle = bundlePath();
  // Tested before `hasContents`, which would turn an empty bundle into the relative path
  // "Contents".
  if (bundle.empty()) return "Brell_osk cannot read its own executable's path, so it cannot find its bundle";
  if (!hasContents(bundle)) {
    return "Brell_osk is not inside its app bundle (" + bundle.string() +
           " has no Contents folder); start it as Brell_osk.app/Contents/MacOS/Brell_osk";
  }
  return std::nullopt;
}

std::optional<std::string> infoString(const std::filesystem::path& plistPath, const std::string& key) {
  // A property list of this app is a few hundred bytes.
  auto read = platform::readRegularFile(plistPath, 1 << 20);
  if (!read || read->empty()) return std::nullopt;
  return platform::propertyListString(*read, key);
}

std::string version() {
  auto bundle = bundlePath();
  if (!hasContents(bundle)) return "dev";
  return infoString(contentsOf(bundle) / "Info.plist", "CFBundleShortVersionString").value_or("dev");
}

std::optional<std::string> identifier() {
  auto bundle = bundlePath();
  if (!hasContents(bundle)) return std::nullopt;
  return infoString(contentsOf(bundle) / "Info.plist", "CFBundleIdentifier");
}

namespace {

std::filesystem::path logFolder() {
  return platform::userStateDirectory() / "Brell_osk";
}

}  // namespace

std::string folderText(const std::filesystem::path& path) {
  auto dir = path.lexically_normal();
  auto home = Home::url().lexically_normal();
  // Compares whole path elements without touching the disk: with home `/home/u`, `/home/u/a/b`
  // gives `a/b` and so `~/a/b`, while `/home/u2` gives `../u2` and is shown whole.
  auto relative = dir.lexically_relative(home);
  if (!home.empty() && !relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
  return dir.string();
}

std::string logDirText() {
  return folderText(logFolder());
}

std::filesystem::path fallbackLogDir() {
  auto dir = platform::userRuntimeDirectory() / "Brell_osk";
  platform::makeFolders(dir, 0700);
  return dir;
}

std::filesystem::path dataDir() {
  return platform::userDataDirectory() / "Brell OSK";
}

std::filesystem::path instanceLock() {
  // Normalizing first lets spellings such as `/a/./b` and `/a/b` share one lock. The first 16 hex
  // digits of the hash give a short file name without slashes.
  std::string key = platform::sha256Hex(dataDir().lexically_normal().string()).substr(0, 16);
  return platform::userRuntimeDirectory() / "Brell_osk" / ("app-" + key + ".lock");
}

std::filesystem::path logDir() {
  auto dir = logFolder();
  platform::makeFolders(dir, 0755);
  return dir;
}

void overrideBundlePath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(overrideMutex);
  overridden = std::move(path);
}

}  // namespace Bundle_
