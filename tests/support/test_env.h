#pragma once
// Helpers shared by the test binaries: temporary folders, environment overrides, a private HOME, file
// helpers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder (mkdtemp). At destruction the processes that still run
// from it are ended (`endProcessesWithin`) and it is removed with everything in it, read-only folders
// included.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "brell-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) one environment variable and restores it at destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private HOME (with XDG folders inside it and no BRELL_OSK_HOME) for the duration of a test. No
// XDG_RUNTIME_DIR, as in CI: the runtime folder is the cache folder, ~/.cache.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_, config_, data_, cache_, runtime_, xdgState_, state_;
};

std::string readFile(const std::filesystem::path& path);
// The permission bits of `path` itself (links not followed), or -1 when there is nothing.
int modeOf(const std::filesystem::path& path);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> namesIn(const std::filesystem::path& dir);
void writeFile(const std::filesystem::path& path, const std::string& text, int mode = 0644);

// Where the build put things.
std::filesystem::path sourceDir();
std::filesystem::path buildDir();
std::filesystem::path bundleDir();  // build/Brell_osk.app

}  // namespace testing_support

#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit code, or the signal number
};

// Runs a program to its end with the given arguments, optional environment additions and working folder.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::filesystem::path& cwd = {});

}  // namespace testing_support
