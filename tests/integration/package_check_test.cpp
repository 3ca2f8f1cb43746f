// scripts/package.sh's library check: the built bundle passes; a bundle with a program that needs a library
// off the list is refused, naming the file and the library, and no archive is written.

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace testing_support;

TEST(PackageCheck, TheBuiltBundleNeedsOnlyListedLibraries) {
  if (BRELL_SANITIZED) GTEST_SKIP() << "a sanitizer build links the sanitizer runtimes and is never released";
  auto result = run(sourceDir() / "scripts/package.sh", {"--bundle", bundleDir().string(), "--check"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("only the listed runtime libraries"), std::string::npos) << result.err;
}

TEST(PackageCheck, RefusesABundleThatNeedsALibraryOffTheList) {
  TempDir dir;
  fs::path app = dir / "Brell_osk.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::copy_file(bundleDir() / "Contents/Info.plist", app / "Contents/Info.plist");
  fs::copy_file(bundleDir() / "Contents/MacOS/brell-osk-install-tool",
                app / "Contents/MacOS/brell-osk-install-tool");
  writeFile(app / "Contents/MacOS/Brell_osk", "#!/bin/sh\n", 0755);
  fs::create_directories(app / "Contents/Resources/bin");
  fs::copy_file(buildDir() / "tests/fixtures/needs_unlisted", app / "Contents/Resources/bin/helper");

  auto result =
      run(sourceDir() / "scripts/package.sh", {"--bundle", app.string(), "--out", (dir / "dist").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(
      result.err.find("package: Contents/Resources/bin/helper needs libbrell-unlisted.so.1, which is not"),
      std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "dist"));
}
