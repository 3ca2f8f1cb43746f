// The whole path with the real bundle: the bundled CLI stages a newer version and verifies it, installOnQuit
// starts the real helper with /bin/sh, and the helper runs on this machine without stand-ins. The staged file
// is gzip data but no tar archive, so it must end in a true failure record and leave the installed app alone.
// (The display tests install a real archive.)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.h"
#include "tests/integration/updater_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Every entry of a (large) tree with its size and modification time.
std::string listing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    lines.push_back(entry.path().string() + " " + std::to_string(info.st_mode) + " " +
                    std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// installOnQuit in a short-lived child process: the helper waits for the process that started it to end, and
// that must not be this test.
std::string installOnQuitInChild() {
  return updater_test::inChildProcess([] { return Updater::installOnQuit(); });
}

TEST(UpdaterRealBundle, TheHelperRunsAndEndsInATrueFailureRecordForAnArchiveThatWillNotUnpack) {
  TempDir tmp;
  fs::create_directories(tmp / "tmp");
  ScopedEnv state("BRELL_OSK_HOME", (tmp / "state").string());
  ScopedEnv tmpdir("TMPDIR", (tmp / "tmp").string());
  ScopedEnv stateHome("XDG_STATE_HOME", (tmp / "xdg-state").string());
  fs::path logs = tmp / "xdg-state/Brell_osk";
  fs::create_directories(logs);
  fs::path bundle = testing_support::bundleDir();
  updater_test::BundleOverride override(bundle);
  const std::string version = "99.0.0";
  ASSERT_TRUE(Updater::newer(version, Bundle_::version())) << Bundle_::version();

  // The bundled CLI stages a download.
  fs::path download = tmp / "download.tar.gz";
  platform::SpawnOptions gzip;
  gzip.executable = "/bin/sh";
  gzip.arguments = {"-c", "head -c 4096 /dev/urandom | gzip > \"$0\"", download.string()};
  std::error_code gzipError;
  auto packer = platform::Process::spawn(gzip, gzipError);
  ASSERT_TRUE(packer) << gzipError.message();
  testing_support::waitForExit(*packer);
  platform::SpawnOptions stage;
  stage.executable = Bundle_::node();
  stage.arguments = {Bundle_::cli().string(), "app-update", "stage", download.string(), "--version", version};
  stage.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto cli = platform::Process::spawn(stage, error);
  ASSERT_TRUE(cli) << error.message();
  testing_support::waitForExit(*cli);
  auto staged = nlohmann::json::parse(testing_support::readOutput(*cli), nullptr, false);
  ASSERT_EQ(staged.value("state", ""), "staged") << staged.dump();
  fs::path update = tmp / "state/app-update";
  ASSERT_TRUE(Updater::staged());

  std::string before = listing(bundle);
  EXPECT_EQ(installOnQuitInChild(), "started helper for " + version);
  EXPECT_EQ(readFile(update / "install-helper.sh"), std::string(Updater::helper));

  for (int i = 0; i < 600 && (fs::exists(update / "staged.json") || !fs::exists(update / "failed.json"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto record = nlohmann::json::parse(readFile(update / "failed.json"), nullptr, false);
  ASSERT_TRUE(record.is_object()) << readFile(logs / "update.log");
  EXPECT_EQ(record["reason"], "app-install-mount-failed");
  EXPECT_EQ(record["detail"], "the download could not be opened");
  EXPECT_EQ(record["version"], version);
  EXPECT_FALSE(fs::exists(update / "staged.json"));
  EXPECT_TRUE(fs::exists(staged["dmg"].get<std::string>()));
  EXPECT_NE(readFile(logs / "update.log")
                .find("failed: app-install-mount-failed (the download could not be opened)"),
            std::string::npos);
  EXPECT_EQ(listing(bundle), before);
  EXPECT_FALSE(fs::exists(bundle.parent_path() / ".Brell_osk.app.new"));
  // The work folder goes after the record is written, as the helper ends.
  for (int i = 0; i < 100 && !fs::is_empty(tmp / "tmp"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
  // Nothing is staged any more: the next quit does nothing.
  EXPECT_EQ(Updater::installOnQuit(), "skipped: nothing staged");
}

}  // namespace
