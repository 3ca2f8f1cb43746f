// Every test process runs with a private HOME, so no test can touch the real one.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testing_support::ScopedHome home;
  return RUN_ALL_TESTS();
}
