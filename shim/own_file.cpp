/*
 * Looks at what already stands at the path before touching the disk, and goes on to create the
 * folder and replace the file only when the place is free or holds the app's own, differing text.
 */
#include "shim/own_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"

namespace OwnFile {

bool inPlace(std::string_view result) {
  return result == written || result == unchanged;
}

std::string write(const std::filesystem::path& at, const std::string& text, const Rule& rule) {
  const std::string path = at.string();
  struct stat st;
  // lstat sees the link itself, so even a dangling link is kept instead of passing for a free
  // place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return "kept: " + path + " is a link" + (rule.linkDetail ? rule.linkDetail(at) : std::string()) +
             "; not replaced";
    }
    // Only a regular file can be ours; reading a device or a named pipe could block or never end.
    auto existing = S_ISREG(st.st_mode) ? platform::readRegularFile(at, rule.readLimit) : std::nullopt;
    if (existing && rule.textOnly && !platform::validUtf8(*existing)) existing.reset();
    bool ours =
        existing && std::any_of(rule.markers.begin(), rule.markers.end(), [&](std::string_view marker) {
          return existing->find(marker) != std::string::npos;
        });
    // A file that could not be read, or an empty one without a marker, also ends here.
    if (!ours) return "kept: " + path + " was not written by this app; not replaced";
    if (*existing == text) return std::string(unchanged);
    // Asked only after the equality test, so identical text gives `unchanged` without consulting
    // `keep`.
    if (rule.keep) {
      if (auto kept = rule.keep(*existing)) return *kept;
    }
  }
  const auto folder = at.parent_path();
  if (!platform::makeFolders(folder, 0755)) return "failed: cannot create the folder " + folder.string();
  if (auto error = platform::replaceFile(at, text, rule.mode)) {
    return "failed: " + (rule.failureNamesFile ? path + ": " : std::string()) + *error;
  }
  return std::string(written);
}

}  // namespace OwnFile
