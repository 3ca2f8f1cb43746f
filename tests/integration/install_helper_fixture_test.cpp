// The install helper's fixture cleans up after a failing test: the app that the helper opened runs on in a
// session of its own, and only the fixture can end it.
#include "tests/integration/install_helper_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using namespace install_helper_test;

namespace {

// Set inside the failing scope, read after it (a scope checked for a fatal failure may not use locals).
fs::path folder;
fs::path openedApp;

}  // namespace

TEST(InstallHelperFixture, AFailingTestEndsTheAppTheHelperOpenedAndRemovesItsFolder) {
  EXPECT_FATAL_FAILURE(
      {
        HelperFixture f;
        // The new version writes its started marker and then stays.
        f.packImage("1.1.0", HelperFixture::bid, true, fakeAppExecutable(f.launches(), "1.1.0", true, true));
        folder = f.tmp().path();
        openedApp = f.apps() / "Brell_osk.app/Contents/MacOS/Brell_osk";
        auto result = f.run(f.apps() / "Brell_osk.app");
        ASSERT_EQ(result.status, 0) << result.output;
        ASSERT_FALSE(pgrep(openedApp.string()).empty()) << "the new version does not run";
        FAIL() << "fails on purpose";
      },
      "fails on purpose");
  ASSERT_FALSE(openedApp.empty());
  EXPECT_EQ(pgrep(openedApp.string()), "");
  EXPECT_FALSE(fs::exists(folder));
}
