// The version rules of update/cases.json, which the CLI's tests read too.

#include <gtest/gtest.h>

#include "tests/support/update_cases.h"
#include "update/updater.h"

namespace {

TEST(UpdaterNewer, FollowsTheOrderOfTheCaseTable) {
  for (const auto& c : update_cases::table()["order"]["cases"]) {
    std::string candidate = c["candidate"], than = c["than"];
    SCOPED_TRACE(candidate + " than " + than);
    EXPECT_EQ(Updater::newer(candidate, than), c["newer"].get<bool>());
  }
}

TEST(UpdaterPlainVersion, FollowsTheVersionsOfTheCaseTable) {
  for (const auto& c : update_cases::table()["versions"]["cases"]) {
    std::string text = c["text"];
    SCOPED_TRACE(text);
    EXPECT_EQ(Updater::plainVersion(text), c["plain"].get<bool>());
  }
}

}  // namespace
