// The update folder and its records, on real files in temporary folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "board/home.h"
#include "tests/integration/updater_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/update_cases.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::namesIn;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A running app of version 1.0.0 and a state folder in BRELL_OSK_HOME.
class UpdaterRecords : public ::testing::Test {
 protected:
  // Sets up the two things Updater reads from outside: the state folder named by BRELL_OSK_HOME,
  // and the bundle that counts as the running app. Every test of the fixture therefore runs as
  // version 1.0.0 unless it rewrites the bundle or sets the variable again.
  UpdaterRecords()
      : stateHome_("BRELL_OSK_HOME", (tmp / "state").string()), bundle_(tmp / "Apps/Brell_osk.app") {
    updater_test::writeBundle(tmp / "Apps/Brell_osk.app", "1.0.0", "com.example.brell", "#!/bin/sh\n");
  }
  // Only puts the path together and creates nothing, so a test can still check what happens when
  // the folder does not exist yet.
  fs::path update() const { return tmp / "state/app-update"; }

  // Must stay declared ahead of the two private members: their initialisers build paths from it,
  // and members are destroyed in reverse order, so the environment and the override are restored
  // before the folder goes.
  TempDir tmp;

 private:
  ScopedEnv stateHome_;
  updater_test::BundleOverride bundle_;
};

TEST_F(UpdaterRecords, StateDirComesFromBrellOskHomeOrTheHomeFolder) {
  struct Case {
    // No value means the variable is unset, which is a different input from a variable set to the
    // empty string.
    std::optional<std::string> value;
    std::optional<std::string> expected;  // "~" stands for the home folder
  };
  // Unset and empty both fall back to the home folder. An absolute path is normalised by its text:
  // in "/srv/./brell//state/../x/" the dot and the double slash go, "state/.." cancels out and the
  // last slash is dropped, which leaves /srv/brell/x. Whatever does not begin with a slash is
  // refused, including a tilde, which is not expanded, and a path after a leading space.
  const Case cases[] = {
      {std::nullopt, "~/.brell_osk/app-update"},
      {"", "~/.brell_osk/app-update"},
      {"/srv/brell", "/srv/brell/app-update"},
      {"/srv/./brell//state/../x/", "/srv/brell/x/app-update"},
      {"/", "/app-update"},
      {"relative/state", std::nullopt},
      {"./state", std::nullopt},
      {"~/state", std::nullopt},
      {" /srv/brell", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Covers the fixture's value for one round only; it is undone at the end of the loop body,
    // also when the round leaves by continue.
    ScopedEnv env("BRELL_OSK_HOME", c.value);
    auto dir = Updater::stateDir();
    if (!c.expected) {
      EXPECT_FALSE(dir);
      // The marker lives in the state folder, so without a folder there is no marker path either.
      EXPECT_FALSE(Updater::startedMarker());
      continue;
    }
    std::string expected = *c.expected;
    // Only the tilde is cut off, so "~/.brell_osk/app-update" becomes the home folder followed by
    // "/.brell_osk/app-update".
    if (expected.front() == '~') expected = Home::url().string() + expected.substr(1);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), expected);
    // The marker's name carries the version of the fixture's bundle and does not depend on the
    // variable under test.
    EXPECT_EQ(Updater::startedMarker()->string(), expected + "/started-1.0.0");
  }
}

// Each case writes its own staged.json and asks staged() again, so the answer has to come from the
// file as it is now and not from an earlier read.
TEST_F(UpdaterRecords, StagedNeedsANewerVersionAndAnExistingDiskImage) {
  // The content is no real image: staged() asks for a file that exists, not for one that can be
  // opened.
  writeFile(update() / "staging/1.1.0/x.dmg", "image");
  writeFile(tmp / "elsewhere.dmg", "image");
  fs::create_symlink(tmp / "elsewhere.dmg", tmp / "link.dmg");
  fs::create_symlink(tmp / "missing.dmg", tmp / "dangling.dmg");
  std::string dmg = (update() / "staging/1.1.0/x.dmg").string();

  struct Case {
    std::string json;
    bool staged;
  };
  // The accepted link leads out of the staging folder, so staged() does not check where a download
  // lies; confined() answers that. The refused records lack the path, give the version as a
  // number, miss the closing brace, are empty, name a version that is not newer or has only two
  // parts, or name a file that is not there.
  const Case cases[] = {
      {R"({"version":"1.1.0","dmg":")" + dmg + "\"}", true},
      {R"({"version":"1.1.0","dmg":")" + dmg + R"(","sha512":"x","stagedAt":"now"})", true},
      {R"({"version":"1.1.0","dmg":")" + (tmp / "link.dmg").string() + "\"}",
       true},  // links are followed here
      {R"({"version":"1.1.0"})", false},
      {R"({"version":110,"dmg":")" + dmg + "\"}", false},
      {R"({"version":"1.1.0","dmg":")" + dmg + "\"", false},
      {"", false},
      {R"({"version":"1.0.0","dmg":")" + dmg + "\"}", false},  // equal to the running version
      {R"({"version":"0.9.0","dmg":")" + dmg + "\"}", false},
      {R"({"version":"1.1","dmg":")" + dmg + "\"}", false},
      {R"({"version":"1.1.0","dmg":")" + (tmp / "gone.dmg").string() + "\"}", false},
      {R"({"version":"1.1.0","dmg":")" + (tmp / "dangling.dmg").string() + "\"}", false},
      {R"({"version":"1.1.0","dmg":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(update() / "staged.json", c.json);
    EXPECT_EQ(Updater::staged().has_value(), c.staged);
    EXPECT_EQ(readFile(update() / "staged.json"), c.json);  // never changed here
  }
  fs::remove(update() / "staged.json");
  EXPECT_FALSE(Updater::staged());
}

// The bundle is written again without a version. The record is of the kind accepted for version
// 1.0.0 above, so the missing version alone makes the difference.
TEST_F(UpdaterRecords, NothingIsStagedForADevelopmentBuild) {
  updater_test::writeBundle(tmp / "Apps/Brell_osk.app", std::nullopt, "com.example.brell", "#!/bin/sh\n");
  writeFile(update() / "staging/1.1.0/x.dmg", "image");
  writeFile(update() / "staged.json",
            R"({"version":"1.1.0","dmg":")" + (update() / "staging/1.1.0/x.dmg").string() + "\"}");
  EXPECT_FALSE(Updater::staged());
}

TEST_F(UpdaterRecords, RecordFailureWritesACompactSortedPrivateRecord) {
  Updater::recordFailure("1.1.0", "app-index-refused", "the index was refused");
  // The folders did not exist: they are created private.
  EXPECT_EQ(modeOf(tmp / "state"), 0700);
  EXPECT_EQ(modeOf(update()), 0700);
  EXPECT_EQ(modeOf(update() / "failed.json"), 0600);
  std::string text = readFile(update() / "failed.json");
  // The pattern must match the whole text, so a space between fields, another key order or a
  // newline at the end would fail. The time is UTC, to the second.
  std::regex shape(
      R"(\{"detail":"the index was refused","failedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","reason":"app-index-refused","version":"1\.1\.0"\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  // The record is the only name left, so no temporary file stays behind after a successful write.
  EXPECT_EQ(namesIn(update()), std::vector<std::string>{"failed.json"});
}

TEST_F(UpdaterRecords, RecordFailureKeepsTheFirst200CharactersAndEscapes) {
  struct Case {
    std::string detail;
    std::string kept;
  };
  // Each pair takes three bytes, one for the letter and two for the accent. After 150 plain
  // letters there is room for 50 of them, which is why the case keeps 50 * 3 bytes.
  std::string accented;  // "e" with a combining acute accent: two code points, one character
  for (int i = 0; i < 120; ++i) accented += "e\u0301";
  // Each indicator takes four bytes, so a flag takes eight and 200 flags take 1600. Counting code
  // points would keep only 100 flags.
  std::string flags;  // each flag is two regional indicators
  for (int i = 0; i < 210; ++i) flags += "\U0001F1E9\U0001F1EA";
  // Three emoji of four bytes and two joiners of three make 18 bytes and five code points, yet it
  // counts as one character. Of the 201 families exactly one is dropped.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one joined emoji
  std::string families;
  for (int i = 0; i < 201; ++i) families += family;
  const Case cases[] = {
      {std::string(500, 'x'), std::string(200, 'x')},
      {std::string(200, 'y'), std::string(200, 'y')},
      {"short", "short"},
      {std::string(150, 'a') + accented, std::string(150, 'a') + accented.substr(0, 50 * 3)},
      {flags, flags.substr(0, 200 * 8)},
      {families, families.substr(0, 200 * family.size())},
      {std::string(199, 'z') + "\u00e9\u00e9", std::string(199, 'z') + "\u00e9"},
  };
  // The local cases are joined by those of a shared table, whose "app" field holds the text this
  // side is expected to keep.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& c : update_cases::table()["records"]["failed"]["details"])
    all.push_back({c["given"], c["app"]});
  for (const auto& c : all) {
    SCOPED_TRACE(c.detail.substr(0, 40));
    Updater::recordFailure("1.1.0", "app-signature-refused", c.detail);
    std::string text = readFile(update() / "failed.json");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact: a newline only ever appears escaped
    // With exceptions turned off, a broken text gives a value that is no object, so the next check
    // can print it.
    auto record = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(record.is_object()) << text;
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(record["detail"], c.kept);
    EXPECT_EQ(record["reason"], "app-signature-refused");
    EXPECT_EQ(record["version"], "1.1.0");
  }
}

TEST_F(UpdaterRecords, RecordFailureReplacesTheRecordOrLeavesItWhole) {
  Updater::recordFailure("1.1.0", "app-index-refused", "first");
  Updater::recordFailure("1.2.0", "app-version-mismatch", "second");
  auto record = nlohmann::json::parse(readFile(update() / "failed.json"));
  EXPECT_EQ(record["detail"], "second");
  EXPECT_EQ(record["version"], "1.2.0");
  // The second write replaces the first under the same name instead of adding a file beside it.
  EXPECT_EQ(namesIn(update()), std::vector<std::string>{"failed.json"});

  // Text that is not UTF-8 cannot be serialised: nothing is written, the earlier record stays.
  std::string before = readFile(update() / "failed.json");
  Updater::recordFailure("1.3.0", "app-index-refused", "bad \xff\xfe bytes");
  EXPECT_EQ(readFile(update() / "failed.json"), before);

  // A rename that fails (a folder in the record's place) leaves no temporary file behind.
  fs::remove(update() / "failed.json");
  // Writing a file below failed.json makes that name a folder with something in it, and a file
  // cannot be renamed over a folder.
  writeFile(update() / "failed.json/keep", "x");
  Updater::recordFailure("1.1.0", "app-index-refused", "third");
  EXPECT_TRUE(fs::is_directory(update() / "failed.json"));
  EXPECT_EQ(namesIn(update()), std::vector<std::string>{"failed.json"});
}

TEST_F(UpdaterRecords, NothingIsWrittenWithARelativeStateFolder) {
  TempDir cwd;
  // The working folder belongs to the whole process, so it must be put back for later tests. The
  // checks in between are of the EXPECT kind, which do not return early and skip that step.
  fs::path previous = fs::current_path();
  fs::current_path(cwd.path());
  {
    ScopedEnv env("BRELL_OSK_HOME", "state");
    writeFile(cwd / "state/app-update/staging/1.1.0/x.dmg", "image");
    // The download is given by its absolute path and exists, and the record would be found if
    // "state" were resolved against the working folder. Only the relative state folder can be the
    // reason for the refusals.
    writeFile(
        cwd / "state/app-update/staged.json",
        R"({"version":"1.1.0","dmg":")" + (cwd / "state/app-update/staging/1.1.0/x.dmg").string() + "\"}");
    EXPECT_FALSE(Updater::staged());
    Updater::recordFailure("1.1.0", "app-index-refused", "x");
    Updater::reportStarted();
    EXPECT_FALSE(Updater::confined((cwd / "state/app-update/staging/1.1.0/x.dmg").string()));
  }
  fs::current_path(previous);
  // Just the two names the test put there: neither a failure record nor a start marker was added.
  EXPECT_EQ(namesIn(cwd / "state/app-update"), (std::vector<std::string>{"staged.json", "staging"}));
}

TEST_F(UpdaterRecords, ReportStartedLeavesAnEmptyMarkerOfTheRunningVersion) {
  Updater::reportStarted();  // the update folder does not exist yet
  EXPECT_TRUE(fs::is_regular_file(update() / "started-1.0.0"));
  EXPECT_EQ(readFile(update() / "started-1.0.0"), "");

  // Old content must go, because the marker is expected to be empty after each start.
  writeFile(update() / "started-1.0.0", "left over");
  Updater::reportStarted();
  EXPECT_EQ(readFile(update() / "started-1.0.0"), "");

  // A link in the marker's place is replaced, and what it pointed to is left alone.
  fs::remove(update() / "started-1.0.0");
  // Opening the marker through the link and emptying it would wipe this file, so its text shows
  // whether the link was followed.
  writeFile(tmp / "precious", "keep me");
  fs::create_symlink(tmp / "precious", update() / "started-1.0.0");
  Updater::reportStarted();
  EXPECT_FALSE(fs::is_symlink(update() / "started-1.0.0"));
  EXPECT_EQ(readFile(tmp / "precious"), "keep me");
  EXPECT_EQ(namesIn(update()), std::vector<std::string>{"started-1.0.0"});
}

TEST_F(UpdaterRecords, ConfinedAcceptsOnlyCanonicalDownloadsInAFolderOfTheStagingFolder) {
  // The download kind of this build: ".tar.gz" here, ".dmg" on macOS.
  auto where = update_cases::places(tmp.path(), std::string(Updater::artifactSuffix));
  update_cases::makeTree(where);
  // The table's "app" field is the answer expected from confined(). Paths are expanded first,
  // since they depend on this run's temporary folder.
  for (const auto& c : update_cases::table()["confinement"]["cases"]) {
    std::string path = update_cases::expand(c["path"], where);
    SCOPED_TRACE(c["name"].get<std::string>() + ": " + path);
    EXPECT_EQ(Updater::confined(path), c["app"].get<bool>());
  }

  // With the folder renamed, a path of the same shape lies below "other", which must not count as
  // the staging folder.
  fs::rename(update() / "staging", update() / "other");
  const std::string ext(Updater::artifactSuffix);
  EXPECT_FALSE(Updater::confined((update() / ("other/x/Brell_osk" + ext)).string()));  // no staging folder
}

TEST_F(UpdaterRecords, RealPathResolvesLinksAndDots) {
  writeFile(tmp / "a/b.txt", "x");
  fs::create_symlink(tmp / "a", tmp / "l");
  // The dots are taken after the link: l leads to a, its parent is the temporary folder, and from
  // there a/b.txt follows. The expected text holds only while the temporary folder's own path
  // contains no links.
  EXPECT_EQ(Updater::realPath((tmp / "l/../a/./b.txt").string()), (tmp / "a/b.txt").string());
  EXPECT_EQ(Updater::realPath((tmp / "l/b.txt").string()), (tmp / "a/b.txt").string());
  // A path must exist to be resolved; a missing last part gives no value instead of a guess.
  EXPECT_FALSE(Updater::realPath((tmp / "a/missing").string()));
  EXPECT_FALSE(Updater::realPath(""));
}

}  // namespace

// What a cut install left beside the bundle goes once this version has started, unless an install is running.
TEST(InstallLeftovers, GoOnceTheAppStartedUnlessAnInstallRuns) {
  testing_support::ScopedHome home;
  TempDir dir;
  testing_support::ScopedEnv state("BRELL_OSK_HOME", (dir / "state").string());
  fs::path app = dir / "Apps/Brell_osk.app";
  fs::create_directories(app / "Contents/MacOS");
  updater_test::BundleOverride use(app);
  // Leaves both folders an install can leave beside the bundle. The .old one holds a folder with
  // mode 0555, from which an ordinary user cannot delete a file until write permission is given
  // back.
  auto leave = [&] {
    writeFile(dir / "Apps/.Brell_osk.app.old/Contents/Resources/ro/file", "old");
    fs::permissions(dir / "Apps/.Brell_osk.app.old/Contents/Resources/ro", fs::perms(0555));
    writeFile(dir / "Apps/.Brell_osk.app.new/Contents/Info.plist", "half");
  };
  leave();
  writeFile(dir / "keep/file", "kept");
  fs::create_directories(dir / "state/app-update");

  // An install helper holds the lock: nothing is touched.
  int lock = ::open((dir / "state/app-update/install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // An flock lock belongs to the open file, not to the process, so a second open of the same file
  // in this process meets it just as one in another process would.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_EQ(Updater::removeInstallLeftovers(), "");
  EXPECT_TRUE(fs::exists(dir / "Apps/.Brell_osk.app.old/Contents/Resources/ro/file"));
  ::close(lock);

  // None runs: both go, read-only folder and all.
  EXPECT_EQ(Updater::removeInstallLeftovers(),
            "removed what an interrupted install left: " + (dir / "Apps/.Brell_osk.app.new").string() + ", " +
                (dir / "Apps/.Brell_osk.app.old").string());
  EXPECT_EQ(namesIn(dir / "Apps"), std::vector<std::string>{"Brell_osk.app"});
  // A second call finds nothing and says so with an empty text, the same answer as when the lock
  // is held.
  EXPECT_EQ(Updater::removeInstallLeftovers(), "");

  // A link at the name goes as a link; what it leads to stays.
  fs::create_directory_symlink(dir / "keep", dir / "Apps/.Brell_osk.app.old");
  Updater::removeInstallLeftovers();
  EXPECT_EQ(namesIn(dir / "Apps"), std::vector<std::string>{"Brell_osk.app"});
  EXPECT_EQ(readFile(dir / "keep/file"), "kept");
}
