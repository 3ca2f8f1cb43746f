// The install helper script, run for real with /bin/sh against stand-ins for the macOS tools.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <regex>

#include "tests/integration/install_helper_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/process_guard.h"
#include "tests/support/update_cases.h"

using namespace install_helper_test;
using testing_support::namesIn;
using updater_test::treeDigest;

namespace {

// Drives the helper as a child process and judges it from outside: by its exit status, the files
// it leaves, its log, and the records of tool calls and app launches. Each test arranges a
// HelperFixture, takes any digests it needs for comparison, and then either calls run, or start
// where something must happen while the helper waits. The arranging has to come first, because the
// digests and checksum describe the state the helper will meet. Exit status 0 covers both a
// finished install and a rollback that restarted the previous version, so failed.json and the
// bundle digest tell the two apart. Log checks begin with the "Z" that ends a time stamp, which
// ties each message to the start of its entry.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(InstallHelper, WaitsForTheAppThenSwapsStartsTheNewVersionAndCleansUp) {
  HelperFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  // A record left by an earlier failure of another version. A successful install has to clear it,
  // which is checked after the run.
  writeFile(f.update() / "failed.json", R"({"version":"1.0.5","reason":"app-index-refused"})");
  std::string sum = f.sha512();

  // The app is still running: nothing may happen until it has ended.
  platform::SpawnOptions appOptions;
  // A plain sleep plays the running app, since the helper is given nothing but its process id to
  // wait for. Thirty seconds is far longer than the half-second check below, so the process can't
  // end by itself and let the helper go on early.
  appOptions.executable = "/bin/sleep";
  appOptions.arguments = {"30"};
  std::error_code error;
  testing_support::ProcessGuard running(platform::Process::spawn(appOptions, error));
  ASSERT_TRUE(running);
  auto helper = f.start(app, sum, f.dmg(), f.update(), running->pid());
  ASSERT_TRUE(helper);
  // Gives the helper time to misbehave: if it did not wait, it would by now have ended or run a
  // tool, and the calls file would exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(helper->running());
  EXPECT_FALSE(fs::exists(f.calls()));
  running->kill();
  testing_support::waitForExit(*running);  // reaped, so that it is really gone

  // The deadline keeps a stuck helper from hanging the whole test run.
  ASSERT_TRUE(helper->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(testing_support::terminationStatus(*helper), 0) << testing_support::readOutput(*helper);

  EXPECT_EQ(treeDigest(app), f.imageAppDigest());
  EXPECT_EQ(namesIn(f.apps()), std::vector<std::string>{"Brell_osk.app"});  // no .new, no .old
  EXPECT_TRUE(fs::is_regular_file(f.update() / "started-1.1.0"));
  EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(f.update() / "failed.json"));
  EXPECT_FALSE(fs::exists(f.dmg()));
  EXPECT_TRUE(namesIn(f.tmpdir()).empty());  // the work folder is gone

  // Comparing the whole file also proves that there was exactly one launch and that both variables
  // reached the new version.
  EXPECT_EQ(readFile(f.launches()),
            "run 1.1.0 HOME=" + f.home().string() + " BRELL_OSK_HOME=" + f.stateHome().string() + " \n");
  std::string calls = readFile(f.calls());
  // The text stops at the temporary folder because the mount point lies below it, under a name the
  // test does not know.
  EXPECT_TRUE(
      contains(calls, "hdiutil attach -nobrowse -readonly -noautoopen -mountpoint " + f.tmpdir().string()));
  EXPECT_TRUE(contains(calls, "hdiutil detach " + f.tmpdir().string()));
  // The signature is checked on the hidden copy beside the app, so a bundle that does not verify
  // never takes the place of the installed one.
  EXPECT_TRUE(
      contains(calls, "codesign --verify --deep --strict " + (f.apps() / ".Brell_osk.app.new").string()));
  EXPECT_TRUE(
      contains(calls, "xattr -dr com.apple.quarantine " + (f.apps() / ".Brell_osk.app.new").string()));
  // The closing newline pins the end of the command: an extra argument after the app path would
  // make this fail.
  EXPECT_TRUE(contains(calls, "open --env HOME=" + f.home().string() + " --env BRELL_OSK_HOME=" +
                                  f.stateHome().string() + " " + app.string() + "\n"));
  std::string log = readFile(f.updateLog());
  EXPECT_TRUE(contains(log, "Z installed 1.1.0 at " + app.string() + ", starting it\n"));
  EXPECT_TRUE(contains(log, "Z started 1.1.0; previous version removed\n"));
  EXPECT_FALSE(contains(log, "failed"));
}

// Covers the two things that may be absent: with no state home set, open must be given HOME alone,
// and with no Library folder to log into, the install must still succeed.
TEST(InstallHelper, WithoutBrellOskHomeAndWithoutALogFolder) {
  HelperFixture f;
  f.withoutStateHome();
  fs::remove_all(f.home() / "Library");
  fs::path app = f.apps() / "Brell_osk.app";
  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(treeDigest(app), f.imageAppDigest());
  EXPECT_TRUE(
      contains(readFile(f.calls()), "open --env HOME=" + f.home().string() + " " + app.string() + "\n"));
  EXPECT_TRUE(fs::exists(f.update() / "started-1.1.0"));
  EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(f.home() / "Library"));  // the log's folder is not created by the helper
}

// One way to make the install fail. The arrange function runs on a fresh fixture before any digest
// is taken, then reason and detail are compared exactly with the record and the log. The last two
// members have defaults, so most rows leave them out; a row that sets newLeftBehind must also
// spell out appName, because the values are given by position.
struct Injection {
  const char* reason;
  std::string detail;  // "$DEST" stands for the destination path
  std::function<void(HelperFixture&)> arrange;
  std::string appName = "Brell_osk.app";
  // True when the failure comes so late that the prepared .Brell_osk.app.new bundle is still in
  // the apps folder afterwards.
  bool newLeftBehind = false;
};

// Several rows share one reason and differ only in the detail, so both are compared to show that
// the helper stopped at the intended step and not at a neighbouring one.
TEST(InstallHelper, EachFailureLeavesTheInstalledAppUntouchedAndRecordsItsReason) {
  const Injection injections[] = {
      {"app-install-copy-failed", "no private work folder",
       [](HelperFixture& f) { f.setTmpdir(f.tmp() / "no-such-folder"); }},
      {"app-install-copy-failed", "the download could not be copied",
       [](HelperFixture& f) {
         // The file has to go first, because a folder can't be created where a regular file
         // already has the same name.
         fs::remove(f.dmg());
         fs::create_directories(f.dmg() / "inside");  // a folder named like a disk image
       }},
      {"app-artifact-mismatch", "the download changed after it was verified",
       [](HelperFixture& f) { writeFile(f.dmg(), "changed after the check"); }},
      {"app-install-mount-failed", "the download could not be opened",
       [](HelperFixture& f) { writeFile(f.dmg(), "not a disk image"); }},
      {"app-install-copy-failed", "the app could not be copied out of the download",
       [](HelperFixture& f) { f.packImage("1.1.0", HelperFixture::bid, true, "#!/bin/sh\n", "Other.app"); }},
      {"app-version-mismatch", "the download holds version 1.0.9, not 1.1.0",
       [](HelperFixture& f) { f.packImage("1.0.9", HelperFixture::bid, true, "#!/bin/sh\n"); }},
      {"app-install-identity-mismatch", "the download is app com.example.other, not com.example.brell",
       [](HelperFixture& f) { f.packImage("1.1.0", "com.example.other", true, "#!/bin/sh\n"); }},
      {"app-signature-refused", "the app signature does not verify",
       [](HelperFixture& f) { f.packImage("1.1.0", HelperFixture::bid, false, "#!/bin/sh\n"); }},
      {"app-install-swap-failed", "another app is already at $DEST",
       [](HelperFixture& f) {
         // The app runs under its former name; Brell_osk.app beside it belongs to another app.
         f.installApp(f.apps() / "Brell OSK.app", "1.0.0", HelperFixture::bid);
         // The foreign bundle id is what makes the helper stop. With this app's own id at the same
         // place the copy would be replaced, as FormerNameGivesWayToBrellOskApp shows.
         f.installApp(f.apps() / "Brell_osk.app", "3.0.0", "com.example.other");
       },
       "Brell OSK.app"},
      {"app-install-swap-failed", "the installed app could not be moved aside",
       [](HelperFixture& f) { writeFile(f.tmp() / "fail-mv", (f.apps() / "Brell_osk.app").string()); }},
      {"app-install-swap-failed", "the new app could not be put in place",
       [](HelperFixture& f) { writeFile(f.tmp() / "fail-mv", (f.apps() / ".Brell_osk.app.new").string()); },
       "Brell_osk.app", true},
  };
  for (const auto& c : injections) {
    SCOPED_TRACE(c.detail);
    HelperFixture f;
    c.arrange(f);
    fs::path app = f.apps() / c.appName;
    std::string sum =
        c.reason == std::string("app-artifact-mismatch") ? f.sha512Of(f.tmp() / "image/none") : "";
    if (sum.empty()) sum = f.sha512();
    // Covers the whole apps folder and not just one bundle, so a changed neighbour or a forgotten
    // leftover shows up as well.
    std::string before = treeDigest(f.apps());
    std::string dmgBefore = treeDigest(f.dmg());

    // The checksum is taken after the arranging, so a repacked or overwritten image still matches
    // it and the run gets past that check to the failure under test. Only the mismatch row passes
    // a wrong value: 128 hex digits, the length of a real SHA-512, so that its content and not its
    // form is what fails.
    auto result = f.run(app, c.reason == std::string("app-artifact-mismatch") ? std::string(128, 'a') : sum);
    EXPECT_EQ(result.status, 1) << result.output;

    std::string detail = c.detail;
    // The destination is known only once the fixture exists, so the row carries a placeholder of
    // five characters. It becomes Brell_osk.app even for the row that runs as "Brell OSK.app",
    // because the former name is installed under the new one.
    if (auto at = detail.find("$DEST"); at != std::string::npos) {
      detail.replace(at, 5, (f.apps() / "Brell_osk.app").string());
    }
    auto record = f.failed();
    // An ASSERT, since the lookups below need an object. It leaves the whole test, so the rows
    // after a missing record are not tried.
    ASSERT_TRUE(record.is_object()) << readFile(f.update() / "failed.json");
    EXPECT_EQ(record["reason"], c.reason);
    EXPECT_EQ(record["detail"], detail);
    EXPECT_EQ(record["version"], "1.1.0");
    // regex_match has to cover the whole string, so fractions of a second or an offset in place of
    // the Z would fail.
    EXPECT_TRUE(std::regex_match(record["failedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(readFile(f.update() / "failed.json").back(), '\n');
    EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
    EXPECT_EQ(treeDigest(f.dmg()), dmgBefore);  // the disk image is only removed after a success
    EXPECT_TRUE(
        contains(readFile(f.updateLog()), "Z failed: " + std::string(c.reason) + " (" + detail + ")\n"));
    EXPECT_FALSE(fs::exists(f.launches()));  // nothing was started

    // The installed apps are byte-identical; only a new bundle that could not be put in place stays behind
    // until the next run clears it.
    if (c.newLeftBehind) {
      EXPECT_TRUE(fs::is_directory(f.apps() / ".Brell_osk.app.new"));
      // Has to go before the folder is compared, or the expected leftover would itself change the
      // digest.
      fs::remove_all(f.apps() / ".Brell_osk.app.new");
    }
    EXPECT_EQ(treeDigest(f.apps()), before);
    EXPECT_TRUE(namesIn(f.tmpdir()).empty());
  }
}

// Here the new version is swapped in and launched but gives no sign of life, so the helper has to
// undo a swap that had already succeeded.
TEST(InstallHelper, RollsBackWhenTheNewVersionNeverWritesItsMarker) {
  HelperFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  f.packImage("1.1.0", HelperFixture::bid, true, fakeAppExecutable(f.launches(), "1.1.0", false, true));
  // If the helper did not delete this file before launching, it would take the old marker for
  // proof that 1.1.0 had started and would never roll back.
  writeFile(f.update() / "started-1.1.0", "");  // from an earlier try: must not count
  std::string before = treeDigest(app);

  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;  // the rollback ends with starting the previous version

  EXPECT_EQ(treeDigest(app), before);
  EXPECT_EQ(namesIn(f.apps()), std::vector<std::string>{"Brell_osk.app"});
  EXPECT_TRUE(noneRunning(app / "Contents/MacOS/Brell_osk"));
  auto record = f.failed();
  EXPECT_EQ(record["reason"], "app-install-start-failed");
  EXPECT_EQ(record["detail"], "version 1.1.0 did not start, so the previous version was put back");
  EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(f.update() / "started-1.1.0"));
  EXPECT_TRUE(fs::exists(f.dmg()));
  // The new version was started, then the previous one, both with this app's environment.
  std::string env = " HOME=" + f.home().string() + " BRELL_OSK_HOME=" + f.stateHome().string() + " \n";
  // The helper may end before the restarted app has written its line, so this polls for up to 100
  // x 50 ms, or 5 seconds. If the line never comes, the comparison below fails and shows what was
  // there.
  for (int i = 0; i < 100 && !contains(readFile(f.launches()), "run 1.0.0"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(readFile(f.launches()), "run 1.1.0" + env + "run 1.0.0" + env);
  EXPECT_TRUE(
      contains(readFile(f.updateLog()),
               "Z failed: app-install-start-failed (version 1.1.0 did not start, so the previous version "
               "was put back)\n"));
}

// Follows one refusal through two stages: the helper falls back to a plain open, and the app
// started that way leaves no marker where the helper looks, so the rollback of the previous test
// takes over. That is why the status is 0 although a failure is recorded.
TEST(InstallHelper, WithoutOpenEnvTheAppIsStartedPlainly) {
  HelperFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  writeFile(f.tmp() / "open-refuses-env", "");
  std::string before = treeDigest(app);
  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  std::string log = readFile(f.updateLog());
  EXPECT_TRUE(
      contains(log, "Z open --env refused, starting " + app.string() + " without this app's environment\n"));
  // The leading newline makes this match a command that begins with open and has the path as its
  // first argument, so the refused call with --env can't satisfy it.
  EXPECT_TRUE(contains(readFile(f.calls()), "\nopen " + app.string() + "\n"));
  // Started without BRELL_OSK_HOME, this version writes its marker elsewhere: the previous version comes
  // back.
  EXPECT_EQ(f.failed()["reason"], "app-install-start-failed");
  EXPECT_EQ(treeDigest(app), before);
}

// A refusal is unlike the failures above: it happens before any tool is run, and its one trace is
// a line in the log. Both failed.json and staged.json stay as they were.
TEST(InstallHelper, ConfinementRefusalsWriteNoRecordAndKeepStagedJson) {
  const std::map<std::string, std::string> messages = {
      {"not-plain", "refused: the download is not a plain file in the staging folder"},
      {"outside", "refused: the download is outside the staging folder"}};
  // The verdict is either the word "passes" or a key that selects the expected log line. The
  // arrange function returns the download path and the update folder handed to the helper, which
  // can differ from the fixture's own.
  struct Case {
    std::string name;
    std::string verdict;                                                   // "passes" or a key of `messages`
    std::function<std::pair<fs::path, fs::path>(HelperFixture&)> arrange;  // DMG and ST given to the helper
  };
  std::vector<std::pair<Kind, Case>> cases;
  for (Kind kind : {Kind::MacOS, Kind::Linux}) {
    // The places where update/cases.json puts a download, and what the helper makes of each.
    for (const auto& c : update_cases::table()["confinement"]["cases"]) {
      // The table also holds entries that say nothing about the helper; those are skipped.
      if (!c.contains("helper")) continue;
      // Copied into a string of its own and captured by value, because the function is called
      // later, when this loop has ended.
      std::string path = c["path"];
      cases.push_back(
          {kind, {c["name"], c["helper"], [path](HelperFixture& f) {
                    auto where =
                        update_cases::places(f.tmp().path(), f.kind() == Kind::MacOS ? ".dmg" : ".tar.gz");
                    update_cases::makeTree(where);
                    return std::make_pair(fs::path(update_cases::expand(path, where)), f.update());
                  }}});
    }
  }
  // The update folder itself given through a link, the download's path written through it too.
  cases.push_back(
      {Kind::MacOS,
       {"state folder reached through a link, path unresolved", "not-plain", [](HelperFixture& f) {
          // The download itself is an ordinary file here; it is the link on the way to it that
          // must bring the refusal.
          fs::create_directory_symlink(f.stateHome(), f.tmp() / "state-link");
          fs::path st = f.tmp() / "state-link/app-update";
          return std::make_pair(st / "staging/1.1.0/Brell_osk-1.1.0.dmg", st);
        }}});
  cases.push_back({Kind::MacOS, {"no staging folder", "not-plain", [](HelperFixture& f) {
                                   // Renaming keeps the download in existence but takes away the
                                   // folder it is measured against. The helper answers with the
                                   // "not-plain" message here, not with "outside".
                                   fs::rename(f.update() / "staging", f.update() / "elsewhere");
                                   return std::make_pair(f.update() / "elsewhere/1.1.0/Brell_osk-1.1.0.dmg",
                                                         f.update());
                                 }}});
  for (const auto& [kind, c] : cases) {
    SCOPED_TRACE(std::string(kind == Kind::MacOS ? "macOS: " : "Linux: ") + c.name);
    HelperFixture f(kind);
    fs::path app = f.apps() / "Brell_osk.app";
    auto [disk, st] = c.arrange(f);
    // Read after the arranging and before the run, so that the comparison below shows what the
    // helper did and not what the case set up.
    std::string staged = readFile(f.update() / "staged.json");
    std::string before = treeDigest(f.apps());
    auto result = f.run(app, std::nullopt, disk, st);
    EXPECT_EQ(result.status, 1) << result.output;
    if (c.verdict == "passes") {
      // On to the next steps, which fail on what lies there: never one of the refusals.
      EXPECT_FALSE(contains(readFile(f.updateLog()), "refused: the download")) << readFile(f.updateLog());
      continue;
    }
    // A stamp such as 2000-01-01T00:00:00Z has 20 characters and a space follows, so the message
    // begins at index 21. Comparing all the rest also proves that nothing else was logged.
    EXPECT_EQ(readFile(f.updateLog()).substr(21), messages.at(c.verdict) + "\n");  // after the time stamp
    EXPECT_EQ(readFile(f.update() / "staged.json"), staged);
    EXPECT_FALSE(fs::exists(f.update() / "failed.json"));
    EXPECT_FALSE(fs::exists(f.calls()));  // no tool was run
    EXPECT_EQ(treeDigest(f.apps()), before);
  }
}

// The version inside the image is free text that ends up in the mismatch detail, which makes it a
// way to send awkward characters through the helper. The record must hold the cleaned form, the
// log the original one.
TEST(InstallHelper, DetailIsCleanedForTheRecordButKeptInTheLog) {
  // The details of update/cases.json reach the record through the version found in the download.
  for (const auto& c : update_cases::table()["records"]["failed"]["details"]) {
    std::string given = c["given"], kept = c["helper"];
    if (given.empty()) continue;  // a download always holds some version text
    SCOPED_TRACE(given);
    HelperFixture f;
    // None of these texts is meant to equal 1.1.0, so each run stops at the version check and
    // quotes the text in its detail.
    f.packImage(given, HelperFixture::bid, true, "#!/bin/sh\n");
    auto result = f.run(f.apps() / "Brell_osk.app");
    EXPECT_EQ(result.status, 1) << result.output;
    auto record = f.failed();
    ASSERT_TRUE(record.is_object()) << readFile(f.update() / "failed.json");
    EXPECT_EQ(record["detail"], "the download holds version " + kept + ", not 1.1.0");
    EXPECT_TRUE(
        contains(readFile(f.updateLog()),
                 "Z failed: app-version-mismatch (the download holds version " + given + ", not 1.1.0)\n"));
  }

  // A long detail is cut to 200 characters in the record.
  HelperFixture g;
  std::string longId(300, 'i');
  g.packImage("1.1.0", longId, true, "#!/bin/sh\n");
  g.run(g.apps() / "Brell_osk.app");
  // "the download is app " takes 20 characters, so 180 of the 300 letters remain, and the closing
  // part that names the expected app is cut off.
  EXPECT_EQ(g.failed()["detail"], ("the download is app " + longId).substr(0, 200));
}

// A copy running under the former name is installed as Brell_osk.app and then removed. This must
// work whether the new name is free or taken by an older copy with the same bundle id.
TEST(InstallHelper, FormerNameGivesWayToBrellOskApp) {
  struct Case {
    const char* name;
    bool ownBeside;  // a Brell_osk.app of this same app already beside the former-name copy
  };
  for (const Case& c : {Case{"former name alone", false}, Case{"own copy beside it", true}}) {
    SCOPED_TRACE(c.name);
    HelperFixture f;
    // The fixture begins with an app under the new name, which would otherwise turn the first case
    // into the second.
    fs::remove_all(f.apps() / "Brell_osk.app");
    fs::path app = f.apps() / "Brell OSK.app";
    f.installApp(app, "1.0.0", HelperFixture::bid);
    if (c.ownBeside) f.installApp(f.apps() / "Brell_osk.app", "0.9.0", HelperFixture::bid);
    auto result = f.run(app);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(treeDigest(f.apps() / "Brell_osk.app"), f.imageAppDigest());
    EXPECT_EQ(namesIn(f.apps()), std::vector<std::string>{"Brell_osk.app"});
    std::string log = readFile(f.updateLog());
    EXPECT_TRUE(
        contains(log, "Z installed 1.1.0 at " + (f.apps() / "Brell_osk.app").string() + ", starting it\n"));
    EXPECT_TRUE(
        contains(log, "Z removed the old copy " + app.string() + " (the same app, now Brell_osk.app)\n"));
  }
}

// A name that is neither the current nor the former one is kept, so the update lands in the same
// place. The bundle under the former name has a foreign id, so the cleanup of old copies must
// leave it alone and say so in the log.
TEST(InstallHelper, AnAppWithItsOwnNameIsReplacedInPlaceAndAnotherAppIsKept) {
  HelperFixture f;
  fs::remove_all(f.apps() / "Brell_osk.app");
  fs::path app = f.apps() / "My Board.app";
  f.installApp(app, "1.0.0", HelperFixture::bid);
  fs::path legacy = f.apps() / "Brell OSK.app";
  f.installApp(legacy, "0.1.0", "com.example.other");
  std::string legacyBefore = treeDigest(legacy);

  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(treeDigest(app), f.imageAppDigest());
  EXPECT_EQ(treeDigest(legacy), legacyBefore);
  EXPECT_EQ(namesIn(f.apps()), (std::vector<std::string>{"Brell OSK.app", "My Board.app"}));
  EXPECT_TRUE(contains(
      readFile(f.updateLog()),
      "Z kept " + legacy.string() + ": it is another app (com.example.other), not this one to remove\n"));
}

// The helper replaces the bundle, so a process still running from the old one has to be ended
// first, even if it is not the process the helper was told to wait for.
TEST(InstallHelper, AnInstanceStartedDuringTheInstallIsKilled) {
  HelperFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  platform::SpawnOptions options;
  options.executable = app / "Contents/MacOS/Brell_osk";
  options.arguments = {"stay"};
  std::error_code error;
  auto stale = platform::Process::spawn(options, error);
  ASSERT_TRUE(stale);
  bool ended = false;
  // GLib reaps it at once, so that pgrep no longer sees it; the report comes on the main loop.
  stale->watchExit([&](int) { ended = true; });
  // The launch record shows that the app is really up. Without this wait, for at most 100 x 20 ms
  // or 2 seconds, the helper could look for running copies before there was one to find.
  for (int i = 0; i < 100 && !fs::exists(f.launches()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(testing_support::runMainLoopUntil([&] { return ended; }, 2));
  // The signal proves that the helper ended the process; an app that had simply finished by itself
  // would report something else.
  EXPECT_EQ(testing_support::terminationStatus(*stale), SIGKILL);
  EXPECT_TRUE(
      contains(readFile(f.updateLog()), "Z the previous version was started again during the install (pid " +
                                            std::to_string(stale->pid()) + "): closing it\n"));
  EXPECT_EQ(treeDigest(app), f.imageAppDigest());
}

// A link planted at the failure record's temporary name (the helper's process id is easy to guess) is never
// followed: what it points to stays as it was, and the record is written all the same.
TEST(InstallHelper, TheFailureRecordNeverFollowsALinkAtItsTemporaryName) {
  for (Kind kind : {Kind::MacOS, Kind::Linux}) {
    SCOPED_TRACE(kind == Kind::MacOS ? "macOS" : "Linux");
    HelperFixture f(kind);
    if (kind == Kind::Linux) {
      fs::copy_file(testing_support::bundleDir() / "Contents/MacOS/brell-osk-install-tool",
                    f.apps() / "Brell_osk.app/Contents/MacOS/brell-osk-install-tool");
    }
    // Serves as the link's target: a write that went through the link would replace this text.
    writeFile(f.tmp() / "precious", "keep me");
    platform::SpawnOptions appOptions;
    appOptions.executable = "/bin/sleep";
    appOptions.arguments = {"30"};
    std::error_code error;
    testing_support::ProcessGuard app(platform::Process::spawn(appOptions, error));
    ASSERT_TRUE(app);
    // The wrong checksum makes the run fail and so write a record. The running sleep holds the
    // helper back until the link is in place.
    auto helper = f.start(f.apps() / "Brell_osk.app", std::string(128, 'a'), f.dmg(), f.update(), app->pid());
    ASSERT_TRUE(helper);
    // The temporary name contains the helper's process id, so the link can be made only after the
    // start and has to be there before the sleep is killed.
    fs::path planted = f.update() / ("failed.json.tmp." + std::to_string(helper->pid()));
    fs::create_symlink(f.tmp() / "precious", planted);
    app->kill();
    testing_support::waitForExit(*app);

    ASSERT_TRUE(helper->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(testing_support::terminationStatus(*helper), 1);
    EXPECT_EQ(readFile(f.tmp() / "precious"), "keep me");
    EXPECT_EQ(f.failed()["reason"], "app-artifact-mismatch");
    // The link must survive as a link, and the record must still appear under its final name.
    EXPECT_TRUE(fs::is_symlink(planted));
    std::vector<std::string> names{"failed.json", planted.filename().string(), "staging"};
    // The expected names are in alphabetical order, so the lock file found in the Linux run goes
    // at index 2, between the planted link and the staging folder. The full list also shows that
    // no other temporary file stays behind.
    if (kind == Kind::Linux) names.insert(names.begin() + 2, "install.lock");
    EXPECT_EQ(namesIn(f.update()), names);
  }
}

}  // namespace
