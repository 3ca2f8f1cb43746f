/*
 * Checks runCommandMode, which looks for --write-command among the arguments. It answers with a
 * text to print and an exit status, or with nothing when the application should start as usual.
 * The texts are the results of CommandShim::install with a newline added, and the status is 0 for
 * written and unchanged.
 */
#include "app/command_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "board/bundle.h"
#include "shim/command_shim.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;

namespace {

// Runs with the current folder inside a temporary folder, and a known bundle path.
class CommandModeTest : public ::testing::Test {
 protected:
  // The bundle path is fixed so that the expected script can be built from the same path; no
  // bundle has to exist there for a first write.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    Bundle_::overrideBundlePath(fs::path("/Apps/Brell_osk.app"));
  }
  // Leaves the temporary folder before dir_ is destroyed, which happens after TearDown, so the
  // process does not stay in a removed folder.
  void TearDown() override {
    Bundle_::overrideBundlePath(std::nullopt);
    fs::current_path(old_);
  }
  TempDir dir_;
  fs::path old_;
};

}  // namespace

TEST_F(CommandModeTest, ApplicationStartsWithoutAUsableFlag) {
  const std::vector<std::vector<std::string>> cases = {
      {"Brell_osk"},
      {"Brell_osk", "--write-command"},                      // last argument: no path
      {"Brell_osk", "--write-command=/tmp/brell-osk"},       // joined form is not recognised
      {"Brell_osk", "--Write-Command", "x"},                 // case matters
      {"Brell_osk", "-psn_0_1234", "--write-commandx", "y"}  // no prefix match
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_FALSE(runCommandMode(args).has_value());
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CommandModeTest, WritesRelativeToTheCurrentFolderThenFindsItUnchanged) {
  auto first = runCommandMode({"Brell_osk", "--write-command", "sub/brell-osk", "ignored"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->output, "written\n");
  EXPECT_EQ(first->status, 0);
  EXPECT_EQ(readFile(dir_ / "sub/brell-osk"), CommandShim::script("/Apps/Brell_osk.app"));

  auto second = runCommandMode({"Brell_osk", "--write-command", "sub/brell-osk"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->output, "unchanged\n");
  EXPECT_EQ(second->status, 0);
}

// The argument after the first flag is the path whatever it looks like, so the second
// --write-command becomes a file name and "other" is not read.
TEST_F(CommandModeTest, FirstFlagDecidesEvenWhenThePathIsTheFlagItself) {
  auto outcome = runCommandMode({"Brell_osk", "--write-command", "--write-command", "other"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->output, "written\n");
  EXPECT_TRUE(fs::exists(dir_ / "--write-command"));
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// The path was given as "brell-osk" but is reported in full, which shows that it was resolved
// against the current folder before the install.
TEST_F(CommandModeTest, AnyOtherResultIsPrintedAndFails) {
  testing_support::writeFile(dir_ / "brell-osk", "#!/bin/sh\necho mine\n");
  auto outcome = runCommandMode({"Brell_osk", "--write-command", "brell-osk"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->output,
            "kept: " + (dir_ / "brell-osk").string() + " was not written by this app; not replaced\n");
  EXPECT_EQ(outcome->status, 1);
}
