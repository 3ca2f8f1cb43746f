// Verification by the bundled CLI, with fake CLIs: small /bin/sh scripts in the place of the bundle's node.

#include <gtest/gtest.h>

#include <thread>

#include "tests/integration/updater_fixture.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using testing_support::readFile;

namespace {

// Tests how the app asks the bundled CLI about a staged update and what it accepts as an answer.
// Each test puts a script in place of the runtime, calls Updater::verifyWithCLI, and looks at the
// decoded answer or at the files the script left in the fake's temporary folder.
class UpdaterVerify : public ::testing::Test {
 protected:
  updater_test::FakeApp fake;
};

TEST_F(UpdaterVerify, RunsTheBundledCliWithTheRunningVersionAndACleanedEnvironment) {
  fake.answer(R"({"state":"staged","version":"1.1.0","dmg":"/d.dmg","sha512":"ab"})");
  auto answer = Updater::verifyWithCLI();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "staged");
  EXPECT_EQ(answer->version, "1.1.0");
  // The script records its arguments one to a line: first the CLI's own file in the bundle, then
  // the command, then the running version after --current.
  EXPECT_EQ(readFile(fake.tmp() / "cli-args"),
            (fake.app() / "Contents/Resources/brell-osk/index.mjs").string() +
                "\napp-update\nverify\n--current\n1.0.0\n");
  // NODE_OPTIONS and NODE_PATH are set in this process; they must not reach the CLI. BRELL_OSK_HOME must.
  EXPECT_EQ(readFile(fake.tmp() / "cli-env"),
            "NODE_OPTIONS=unset\nNODE_PATH=unset\nBRELL_OSK_HOME=" + (fake.tmp() / "state").string() + "\n");
}

TEST_F(UpdaterVerify, UsesOnlyAnAnswerThatDecodesWhateverTheExitStatus) {
  struct Case {
    std::string body;
    bool answered;
  };
  // A whole JSON answer counts even with exit status 1 or 3. An extra line before it, a reason
  // that is a number, no output at all or a script that kills itself gives no answer.
  const Case cases[] = {
      {R"(echo '{"state":"staged","version":"1.1.0"}'; exit 1)", true},
      {R"(echo '{"state":"refused"}'; exit 3)", true},
      {R"(echo 'staging update...'; echo '{"state":"staged"}')", false},
      {R"(echo '{"state":"refused","reason":12}')", false},
      {"exit 0", false},
      {"kill -9 $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.setCli(c.body);
    EXPECT_EQ(Updater::verifyWithCLI().has_value(), c.answered);
  }
}

TEST_F(UpdaterVerify, ALargeAnswerIsDrainedWhileWaiting) {
  // Far more than a pipe holds: a CLI that is not drained would block and run into the limit.
  fake.setCli(
      R"(printf '{"state":"refused","detail":"'; head -c 300000 /dev/zero | tr '\0' 'x'; printf '"}')");
  auto answer = Updater::verifyWithCLI(std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  // The full length shows that nothing was cut off on the way.
  EXPECT_EQ(answer->detail->size(), 300000u);
}

TEST_F(UpdaterVerify, ACliPastItsLimitIsTerminatedAndGivesNoAnswer) {
  fs::path term = fake.tmp() / "got-term";
  // The script prints a valid answer before it hangs, so the missing result is due to the limit. A
  // shell runs its trap only after the current command ends, hence the short sleeps in the loop.
  fake.setCli("trap \"echo term > '" + term.string() +
              "'; exit 0\" TERM\n"
              "echo '{\"state\":\"staged\"}'\n"
              "while :; do /bin/sleep 0.05; done");
  EXPECT_FALSE(Updater::verifyWithCLI(std::chrono::milliseconds(300)));
  // The trap may write its file after the call has returned, so this waits up to five seconds for
  // it.
  for (int i = 0; i < 100 && !fs::exists(term); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(term));
}

TEST_F(UpdaterVerify, NoRuntimeNoAnswer) {
  fs::remove(fake.app() / "Contents/Resources/node/bin/node");
  EXPECT_FALSE(Updater::verifyWithCLI());
  // Now the file is there but has no execute permission, so it still cannot be started.
  testing_support::writeFile(fake.app() / "Contents/Resources/node/bin/node", "not executable", 0644);
  EXPECT_FALSE(Updater::verifyWithCLI());
}

}  // namespace
