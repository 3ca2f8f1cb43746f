// The one-instance lock with things planted at its name: whatever is there, the app ends up holding a lock
// on a regular file of its own, and a later start finds it held.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/glib/instance_lock.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, SomethingPlantedAtTheNameIsMovedAsideAndAFreshLockHeld) {
  struct Plant {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
  };
  const std::vector<Plant> plants = {
      {"named pipe",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link to a file",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    TempDir dir("brell-lock");
    fs::path lock = dir.path() / "app.lock";
    fs::path elsewhere = dir.path() / "someone-elses-file";
    writeFile(elsewhere, "kept\n");
    plant.make(lock, elsewhere);

    auto first = platform::claimInstance(lock);
    EXPECT_EQ(first.outcome, platform::InstanceClaim::Outcome::Held) << first.reason;
    EXPECT_NE(first.reason.find("was not a regular file; moved aside to " + lock.string() + ".not-a-file-"),
              std::string::npos)
        << first.reason;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(readFile(elsewhere), "kept\n");
    // A second start meets the lock: never two apps.
    auto second = platform::claimInstance(lock);
    EXPECT_EQ(second.outcome, platform::InstanceClaim::Outcome::HeldByAnother) << second.reason;
  }
}

}  // namespace
}  // namespace testing_support
