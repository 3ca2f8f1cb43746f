#include <gtest/gtest.h>

#include "update/updater.h"

namespace {

struct NewerCase {
  const char* candidate;
  const char* than;
  bool newer;
};

TEST(UpdaterNewer, FollowsTheOrderingTable) {
  const NewerCase cases[] = {
      {"1.2.10", "1.2.9", true},  // numbers, not text
      {"2.0.0", "10.0.0", false},
      {"1.3.0", "1.2.99", true},  // the first differing position decides
      {"1.2.3", "1.2.4", false},
      {"1.2.3", "1.2.3", false},  // not newer than itself
      {"1.2", "1.1.9", false},    // two numbers only
      {"1.2.3.4", "1.2.3", false},
      {"rel1.2.3", "1.0.0", false},  // the piece rel1 is dropped
      {"1.2.3-beta.1", "1.2.0", true},
      {"01.02.03", "1.2.2", true},
      {"1..2.3", "1.2.2", true},
      {".1.2.3.", "1.2.2", true},
      {"+1.2.3", "1.2.2", true},
      {"0.0.0", "-1.0.0", true},
      {"-1.0.0", "0.0.0", false},
      {"1.2.3", "dev", false},
      {"dev", "1.2.3", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // the overflowing piece is dropped
      {"9223372036854775807.0.0", "9223372036854775806.0.0", true},
      {"-9223372036854775808.0.0", "-9223372036854775807.0.0", false},
      {"1.+-2.3.4", "1.2.2", true},  // "+-2" is no number: 1, 3, 4
      {"1.+.2.3", "1.1.0", true},    // a sign alone is dropped
      {"1. 2.3", "1.0.0", false},    // " 2" is no number
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " than " + c.than);
    EXPECT_EQ(Updater::newer(c.candidate, c.than), c.newer);
  }
}

}  // namespace
