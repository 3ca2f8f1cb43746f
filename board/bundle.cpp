#include "board/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "board/home.h"
#include "platform/paths.h"

namespace Bundle_ {
namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> overridden;

std::filesystem::path contentsOf(const std::filesystem::path& bundle) {
  return bundle / "Contents";
}

bool hasContents(const std::filesystem::path& bundle) {
  std::error_code ec;
  return std::filesystem::is_directory(contentsOf(bundle), ec);
}

}  // namespace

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
    if (overridden) return *overridden;
  }
  return bundlePathFor(platform::executablePath());
}

std::filesystem::path resources() {
  auto bundle = bundlePath();
  return hasContents(bundle) ? contentsOf(bundle) / "Resources" : bundle;
}

std::filesystem::path node() {
  return resources() / "node" / "bin" / "node";
}

std::filesystem::path server() {
  return resources() / "brell-osk" / "board" / "packages" / "board" / "server.mjs";
}

std::filesystem::path cli() {
  return resources() / "brell-osk" / "index.mjs";
}

std::optional<std::string> infoString(const std::filesystem::path& plistPath, const std::string& key) {
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> result;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t item = plist_dict_get_item(root, key.c_str());
    if (item && plist_get_node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      plist_get_string_val(item, &value);
      if (value) {
        result = std::string(value);
        std::free(value);
      }
    }
  }
  plist_free(root);
  return result;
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

std::string logDirText() {
  auto dir = logFolder().lexically_normal();
  auto home = Home::url().lexically_normal();
  auto relative = dir.lexically_relative(home);
  if (!home.empty() && !relative.empty() && *relative.begin() != "..") return "~/" + relative.string();
  return dir.string();
}

std::filesystem::path logDir() {
  auto dir = logFolder();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void overrideBundlePath(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(overrideMutex);
  overridden = std::move(path);
}

}  // namespace Bundle_
