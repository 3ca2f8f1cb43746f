/*
 * Gives tests their own folders, environment and files, and runs programs to their end. The scoped
 * types make a change in the constructor and undo it in the destructor, so they nest by ordinary
 * object lifetime. ScopedHome combines them, and run() uses a TempDir for the child's error
 * output. The environment belongs to the whole process, so an override is seen by all its threads
 * and by children that inherit it.
 */
#include "tests/support/test_env.h"

#include "tests/support/process_guard.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace testing_support {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so afterwards the string holds the real folder name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve links (such as a linked /tmp) so that paths compare equal to canonical ones.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // A file written between the sweep and the removal can make the removal fail, so the whole
  // sequence is tried up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A process still running from the folder (a detached app, a daemon's grandchild) would keep writing to
    // it while it is removed, and keep running after the test.
    endProcessesWithin(path_);
    // Folders a test made read-only (the top one too) must become writable again to be removed.
    ::chmod(path_.c_str(), 0700);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The mode is set before increment() steps into the folder, so one that was unreadable can
      // be walked. Links are skipped because chmod would follow them and change a folder outside.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
    if (!ec || !std::filesystem::exists(path_, ec)) return;
  }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, since the setenv below may invalidate the pointer. An absent old_ means the variable
  // was unset, which differs from empty, and the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The folder is made first and destroyed last, so the variables are restored before it is removed.
// The subfolders are only named here, not created.
ScopedHome::ScopedHome()
    : dir_("brell-home"),
      home_("HOME", dir_.path().string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()),
      xdgState_("XDG_STATE_HOME", std::nullopt),
      state_("BRELL_OSK_HOME", std::nullopt) {}

std::string readFile(const std::filesystem::path& path) {
  // Not a stream: reading a /proc file of a process that ends during the read fails (ESRCH), and a stream
  // throws for that.
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  // A missing or unreadable file gives the same empty string as an empty one. The length is passed
  // on so that zero bytes in the contents are kept.
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
  return std::string(contents, length);
}

int modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return static_cast<int>(info.st_mode & 07777);
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::filesystem::path& path, const std::string& text, int mode) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the stream before chmod, so a read-only mode such as 0444 cannot get
    // in the way of the write. The chmod also makes the mode independent of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::filesystem::path sourceDir() {
  return BRELL_SOURCE_DIR;
}
std::filesystem::path buildDir() {
  return BRELL_BUILD_DIR;
}
std::filesystem::path bundleDir() {
  // Adjacent literals are joined here, so the macro must be a string literal.
  return BRELL_BUILD_DIR "/Brell_osk.app";
}

}  // namespace testing_support

#include "platform/process.h"
#include "tests/support/child_process.h"

namespace testing_support {

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& cwd) {
  TempDir scratch("brell-run");
  platform::SpawnOptions options;
  options.executable = program;
  options.arguments = arguments;
  auto environment = platform::Environment::current();
  for (const auto& [name, value] : env) environment.set(name, value);
  options.environment = environment;
  if (!cwd.empty()) options.workingDirectory = cwd;
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  // Errors go to a file so that only one pipe has to be read; a second, unread pipe could fill up
  // and block the child.
  options.standardError = platform::SpawnOptions::Stream::File;
  options.outputFile = scratch / "stderr";
  std::error_code ec;
  auto process = platform::Process::spawn(options, ec);
  RunResult result;
  if (!process) {
    // The status stays -1, and err carries the reason.
    result.err = "spawn failed: " + ec.message();
    return result;
  }
  result.status = waitForExit(*process);
  // Returns what the wait above already took in, together with what is still in the pipe.
  result.out = readOutput(*process);
  result.err = readFile(scratch / "stderr");
  return result;
}

}  // namespace testing_support
