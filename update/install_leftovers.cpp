// What an interrupted install left beside the app bundle, cleared once the running version has started.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "board/bundle.h"
#include "update/updater.h"

namespace Updater {
namespace {

namespace fs = std::filesystem;

// Whether an install helper holds the lock now. A missing lock file means none has run.
bool installRunning(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the lock if it was taken here
  return held;
}

// Makes every folder of the tree at `root` writable and searchable by its owner, top down, so that the
// delete that follows can empty it. Links are not followed.
void makeWritable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                      kind);
    }
  }
}

}  // namespace

std::string removeInstallLeftovers() {
  fs::path bundle = Bundle_::bundlePath();
  if (!bundle.is_absolute() || !bundle.has_parent_path()) return "";
  auto dir = stateDir();
  if (dir && installRunning(*dir / "install.lock")) return "";
  std::string removed, kept;
  for (const char* name : {newBundleName, oldBundleName}) {
    fs::path left = bundle.parent_path() / name;
    std::error_code ec;
    auto status = fs::symlink_status(left, ec);
    if (ec || !fs::exists(status) || left == bundle) continue;
    if (fs::is_directory(status)) makeWritable(left);
    fs::remove_all(left, ec);
    std::string& list = ec || fs::exists(fs::symlink_status(left, ec)) ? kept : removed;
    list += (list.empty() ? "" : ", ") + left.string();
  }
  std::string said;
  if (!removed.empty()) said = "removed what an interrupted install left: " + removed;
  if (!kept.empty()) said += (said.empty() ? "" : "; ") + std::string("could not remove ") + kept;
  return said;
}

}  // namespace Updater
