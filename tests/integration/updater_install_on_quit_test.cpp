// The decision at quit, shown for every outcome: the result text and the files it changes. The shell that
// starts the helper is a recorder here; the helper's real run is in updater_real_bundle_test.cpp and
// install_helper_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/updater_fixture.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;
using updater_test::FakeApp;

namespace {

// Has the form of a SHA-512 in hex: 64 bytes, so 128 lower-case digits. It does not belong to the
// fake image, which is enough here because installOnQuit checks the form and leaves comparing the
// content to others.
const std::string digest(128, 'a');
// Shared by the cases where the CLI reports a staged update but its version or digest has the
// wrong form.
const std::string unusable = "skipped: the CLI's answer cannot be used";

// The values are pasted in without JSON escaping, so a case that wants a quote inside a value must
// bring the backslash itself, as the one with `1.1.0.\"x` does.
std::string stagedAnswer(const std::string& version, const std::string& dmg, const std::string& sha512) {
  return R"({"state":"staged","version":")" + version + R"(","dmg":")" + dmg + R"(","sha512":")" + sha512 +
         "\"}";
}

// The file exists only once the recorder shell has run, so its absence is the sign that no helper
// was started.
fs::path shellArgs(const FakeApp& fake) {
  return fake.tmp() / "shell-args";
}

// Runs installOnQuit with a shell that records its arguments and part of its environment instead of running
// the helper.
std::string run(const FakeApp& fake) {
  fs::path shell = fake.tmp() / "shell";
  // The recorder writes under this name and then renames the file. waitForShellArgs looks only for
  // the final name, so it cannot read a half-written list.
  fs::path partial = fake.tmp() / "shell-args.tmp";
  writeFile(shell,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" \"HOME=$HOME\" \"BRELL_OSK_HOME=$BRELL_OSK_HOME\" > '" +
                partial.string() + "'\nmv '" + partial.string() + "' '" + shellArgs(fake).string() + "'\n",
            0755);
  return Updater::installOnQuit(shell);
}

// Runs installOnQuit in a child process that root's permission override does not reach: as root, the child
// becomes "nobody", for whom the fake app's files are readable and its folder (made 0555 here) is not
// writable.
std::string runWithReadOnlyAppFolder(const FakeApp& fake) {
  // Other users must be able to pass through the temporary folder, or "nobody" would fail to reach
  // the app at all and the test would see the wrong error.
  fs::permissions(fake.tmp().path(), fs::perms(0755));
  // Replacing an app changes entries in the folder that holds it, so that folder's write
  // permission decides and not the bundle's own.
  fs::permissions(fake.app().parent_path(), fs::perms(0555));
  if (::geteuid() != 0) return run(fake);
  // Giving up root cannot be undone, so it happens in a forked child and the remaining tests keep
  // their rights. The result text comes back through the fixture's pipe.
  return updater_test::inChildProcess([&] {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    return (::setgid(65534) == 0 && ::setuid(65534) == 0) ? run(fake) : std::string("setuid failed");
  });
}

// installOnQuit returns without waiting for the shell it started, so the record may appear later.
// 400 rounds of 25 ms allow it about ten seconds.
std::string waitForShellArgs(const FakeApp& fake) {
  for (int i = 0; i < 400 && !fs::exists(shellArgs(fake)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return readFile(shellArgs(fake));
}

struct Case {
  const char* name;
  // Runs on a fresh FakeApp that already has a valid answer in place, so it needs to spoil just
  // the one thing the case is about.
  std::function<void(const FakeApp&)> arrange;
  std::string result;
  // Whether the decision got as far as running the bundled CLI. False means that it was made from
  // the app's own checks, or that there was no CLI to run.
  bool cliAsked = true;
  // Sends the case through runWithReadOnlyAppFolder. Its `result` stays empty, because the
  // expected text contains a temporary path that is known only inside the loop.
  bool readOnlyAppFolder = false;
};

// Outcomes that change no file: the update folder is the same before and after, and no helper is started.
TEST(UpdaterInstallOnQuit, SkipsThatChangeNothing) {
  // The order follows the decision: the environment, staged.json, the app folder and the
  // identifier come before the CLI is asked, then come unreadable answers, refusals, and at last
  // answers whose version, digest or image path is not accepted.
  const Case cases[] = {
      {"relative BRELL_OSK_HOME", [](const FakeApp&) { ::setenv("BRELL_OSK_HOME", "state", 1); },
       "skipped: BRELL_OSK_HOME is not an absolute path (the CLI refuses it too), so the staged update "
       "cannot be "
       "found",
       false},
      {"no staged.json", [](const FakeApp& f) { fs::remove(f.update() / "staged.json"); },
       "skipped: nothing staged", false},
      {"malformed staged.json",
       [](const FakeApp& f) { writeFile(f.update() / "staged.json", R"({"version":"1.1.0","dmg":)"); },
       "skipped: nothing staged", false},
      {"staged version as a number",
       [](const FakeApp& f) {
         // Read as text, 2 would count as newer than 1.0.0. The skip shows that a version of the
         // wrong JSON type is treated as nothing staged.
         writeFile(f.update() / "staged.json", R"({"version":2,"dmg":")" + f.dmg("1.1.0").string() + "\"}");
       },
       "skipped: nothing staged", false},
      {"staged version not newer", [](const FakeApp& f) { f.stage("1.0.0"); }, "skipped: nothing staged",
       false},
      {"disk image gone", [](const FakeApp& f) { fs::remove(f.dmg("1.1.0")); }, "skipped: nothing staged",
       false},
      {"app folder not writable", [](const FakeApp&) {}, "", false, true},
      {"no bundle identifier",
       [](const FakeApp& f) { updater_test::writeBundle(f.app(), "1.0.0", std::nullopt, "#!/bin/sh\n"); },
       "skipped: this app has no bundle identifier", false},
      {"CLI prints a log line first",
       [](const FakeApp& f) { f.setCli(R"(echo 'checking'; echo '{"state":"staged"}')"); },
       "skipped: the bundled CLI could not verify the staged update"},
      {"CLI gives a number for text",
       [](const FakeApp& f) {
         // One field of the wrong type spoils the whole answer. It is reported as a failed
         // verification, not as a refusal by the CLI.
         f.answer(R"({"state":"staged","version":"1.1.0","dmg":"/x.dmg","sha512":5})");
       },
       "skipped: the bundled CLI could not verify the staged update"},
      {"CLI prints nothing", [](const FakeApp& f) { f.setCli("exit 1"); },
       "skipped: the bundled CLI could not verify the staged update"},
      {"CLI missing", [](const FakeApp& f) { fs::remove(f.app() / "Contents/Resources/node/bin/node"); },
       "skipped: the bundled CLI could not verify the staged update", false},
      {"refusal with another reason",
       [](const FakeApp& f) {
         // This reason is not among those that remove staged.json, so the staged update stays and
         // a later quit can try it again.
         f.answer(R"({"state":"refused","reason":"app-download-slow","detail":"later"})");
       },
       "skipped: the CLI refused the staged update (app-download-slow)"},
      {"refusal without a reason", [](const FakeApp& f) { f.answer(R"({"state":"refused"})"); },
       "skipped: the CLI refused the staged update (unknown)"},
      {"nothing staged as the CLI sees it", [](const FakeApp& f) { f.answer(R"({"state":"none"})"); },
       "skipped: the CLI refused the staged update (unknown)"},
      {"staged without sha512",
       [](const FakeApp& f) {
         // The state says "staged", but without a digest there is nothing to hand to the helper,
         // so the answer counts as a refusal. It carries no reason either, hence "unknown".
         f.answer(R"({"state":"staged","version":"1.1.0","dmg":")" + f.dmg("1.1.0").string() + "\"}");
       },
       "skipped: the CLI refused the staged update (unknown)"},
      {"verified version equal to the running one",
       [](const FakeApp& f) { f.answer(stagedAnswer("1.0.0", f.dmg("1.1.0").string(), digest)); }, unusable},
      {"verified version with two numbers",
       [](const FakeApp& f) { f.answer(stagedAnswer("1.1", f.dmg("1.1.0").string(), digest)); }, unusable},
      {"verified version that would leave its file name",
       [](const FakeApp& f) { f.answer(stagedAnswer("1.1.0./../../x", f.dmg("1.1.0").string(), digest)); },
       unusable},
      {"verified version with a quote",
       [](const FakeApp& f) { f.answer(stagedAnswer("1.1.0.\\\"x", f.dmg("1.1.0").string(), digest)); },
       unusable},
      {"upper-case digest",
       [](const FakeApp& f) {
         // Length and digits are right and only the case differs: the digest must be in lower
         // case.
         f.answer(stagedAnswer("1.1.0", f.dmg("1.1.0").string(), std::string(128, 'A')));
       },
       unusable},
      {"short digest",
       [](const FakeApp& f) {
         // 127 digits, one short of the 128 required.
         f.answer(stagedAnswer("1.1.0", f.dmg("1.1.0").string(), std::string(127, 'a')));
       },
       unusable},
      {"digest with a non-hex letter",
       [](const FakeApp& f) {
         // 127 digits and a "g" make 128 characters, so the length passes and only the last letter
         // can cause the refusal.
         f.answer(stagedAnswer("1.1.0", f.dmg("1.1.0").string(), std::string(127, 'a') + "g"));
       },
       unusable},
      {"disk image through a symbolic link",
       [](const FakeApp& f) {
         // The path leads to the real staged image, but through a linked folder. Looking only at
         // where it ends up would accept it, so the way there has to be checked too.
         fs::create_directory_symlink(f.update() / "staging/1.1.0", f.update() / "staging/linked");
         f.answer(stagedAnswer(
             "1.1.0", f.update().string() + "/staging/linked/" + f.dmg("1.1.0").filename().string(), digest));
       },
       "skipped: the dmg path is not a plain file in the staging folder"},
      {"disk image path with ..",
       [](const FakeApp& f) {
         // Once `..` is resolved this is the staged image itself; the path is refused for how it
         // is written.
         f.answer(stagedAnswer(
             "1.1.0", f.update().string() + "/staging/1.1.0/../1.1.0/" + f.dmg("1.1.0").filename().string(),
             digest));
       },
       "skipped: the dmg path is not a plain file in the staging folder"},
      {"disk image outside the staging folder",
       [](const FakeApp& f) {
         // An existing plain file with the expected name, so its place is the only thing wrong
         // with it.
         fs::path elsewhere = f.tmp() / f.dmg("1.1.0").filename();
         writeFile(elsewhere, "image");
         f.answer(stagedAnswer("1.1.0", elsewhere.string(), digest));
       },
       "skipped: the dmg path is not a plain file in the staging folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fake;
    // Stands for the good outcome. Cases that fail before the CLI is asked do not touch it, which
    // shows that they are skipped even though the CLI would have agreed.
    fake.answer(stagedAnswer("1.1.0", fake.dmg("1.1.0").string(), digest));
    c.arrange(fake);
    // Taken after `arrange`, so that only changes made by installOnQuit count. The records of the
    // fake CLI and the recorder shell lie beside the state folder and do not disturb the
    // comparison.
    std::string before = updater_test::treeDigest(fake.tmp() / "state");
    if (c.readOnlyAppFolder) {
      EXPECT_EQ(runWithReadOnlyAppFolder(fake), "skipped: " + fake.app().parent_path().string() +
                                                    " is not writable, so the app cannot replace itself");
    } else {
      EXPECT_EQ(run(fake), c.result);
    }
    EXPECT_EQ(fake.cliRan(), c.cliAsked);
    EXPECT_EQ(updater_test::treeDigest(fake.tmp() / "state"), before);
    EXPECT_FALSE(fs::exists(shellArgs(fake)));
  }
}

// Refusals whose reason is a verdict on the release, or asks for the staged set to be repaired.
TEST(UpdaterInstallOnQuit, RefusalsThatChangeFiles) {
  struct Refusal {
    std::string answer;
    std::string result;
    std::optional<std::string> recordedDetail;  // nothing: no failure record
  };
  // The first five reasons are recorded in failed.json, the last two only remove staged.json. A
  // missing or null detail is replaced by a standard sentence, while a given one must survive its
  // quotes and line break. The "staged" answer with a reason but no image or digest is handled as
  // a refusal as well.
  const Refusal refusals[] = {
      {R"({"state":"refused","reason":"app-index-refused","version":"1.2.0"})",
       "skipped: the CLI refused the staged update (app-index-refused)", "the CLI refused the staged update"},
      {R"({"state":"refused","reason":"app-signature-refused","detail":"bad \"sig\"\nline"})",
       "skipped: the CLI refused the staged update (app-signature-refused)", "bad \"sig\"\nline"},
      {R"({"state":"refused","reason":"app-artifact-mismatch","detail":null})",
       "skipped: the CLI refused the staged update (app-artifact-mismatch)",
       "the CLI refused the staged update"},
      {R"({"state":"refused","reason":"app-version-mismatch"})",
       "skipped: the CLI refused the staged update (app-version-mismatch)",
       "the CLI refused the staged update"},
      {R"({"state":"staged","reason":"app-update-staged-changed","version":"1.1.0"})",
       "skipped: the CLI refused the staged update (app-update-staged-changed)",
       "the CLI refused the staged update"},
      {R"({"state":"refused","reason":"app-file-unsafe","detail":"link"})",
       "skipped: the CLI refused the staged update (app-file-unsafe)", std::nullopt},
      {R"({"state":"refused","reason":"app-set-membership"})",
       "skipped: the CLI refused the staged update (app-set-membership)", std::nullopt},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.answer);
    FakeApp fake;
    fake.answer(r.answer);
    EXPECT_EQ(run(fake), r.result);
    // With staged.json gone, the next quit finds nothing staged and does not repeat the refusal.
    // The image itself is left where it is.
    EXPECT_FALSE(fs::exists(fake.update() / "staged.json"));
    EXPECT_TRUE(fs::exists(fake.dmg("1.1.0")));
    EXPECT_FALSE(fs::exists(fake.update() / "install-helper.sh"));
    // ASSERT, because the lines below parse the file and would fail in a confusing way without it.
    ASSERT_EQ(fs::exists(fake.update() / "failed.json"), r.recordedDetail.has_value());
    if (!r.recordedDetail) continue;
    auto record = nlohmann::json::parse(readFile(fake.update() / "failed.json"));
    EXPECT_EQ(record["version"], "1.1.0");  // from staged.json, not from the answer
    // The reason is taken over word for word from the answer, unlike the version: the first answer
    // names 1.2.0 and the record still says 1.1.0.
    EXPECT_EQ(record["reason"], nlohmann::json::parse(r.answer)["reason"]);
    EXPECT_EQ(record["detail"], *r.recordedDetail);
  }
}

// staged.json and the CLI name different versions here, both with an image on disk. The helper
// must get version, path and digest from the CLI's answer, since that is the set the CLI verified.
TEST(UpdaterInstallOnQuit, StartsTheHelperWithTheCliAnswerNotStagedJson) {
  FakeApp fake;
  // Puts the 1.2.0 image in place, but also points staged.json to it; the next statement therefore
  // turns staged.json back to 1.1.0, whose image FakeApp has already staged.
  fake.stage("1.2.0");
  writeFile(fake.update() / "staged.json",
            R"({"version":"1.1.0","dmg":")" + fake.dmg("1.1.0").string() + "\"}");  // staged says 1.1.0
  std::string sha(128, '0');
  // Swaps six characters for six, so the length stays 128. The digest now differs from the one
  // used elsewhere and can be recognised among the helper's arguments.
  sha.replace(0, 6, "abcdef");
  fake.answer(stagedAnswer("1.2.0", fake.dmg("1.2.0").string(), sha));
  // An older script with other content and without execute permission. Both must be replaced;
  // writing into the existing file would leave its mode at 0644.
  writeFile(fake.update() / "install-helper.sh", "an earlier script", 0644);

  EXPECT_EQ(run(fake), "started helper for 1.2.0");
  fs::path script = fake.update() / "install-helper.sh";
  EXPECT_EQ(readFile(script), std::string(Updater::helper));
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // The mask removes the file type bits. Only the owner may read, change or run the script.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The helper takes its arguments by position: script, pid of the running app, app, image,
  // version, update folder, digest, bundle identifier. The pid is this test's own, as
  // installOnQuit runs in this process. A change of order here needs the same change in the
  // helper.
  EXPECT_EQ(waitForShellArgs(fake), script.string() + "\n" + std::to_string(::getpid()) + "\n" +
                                        fake.app().string() + "\n" + fake.dmg("1.2.0").string() +
                                        "\n1.2.0\n" + fake.update().string() + "\n" + sha + "\n" +
                                        FakeApp::identifier + "\nHOME=" + ::getenv("HOME") +
                                        "\nBRELL_OSK_HOME=" + (fake.tmp() / "state").string() + "\n");
  // The helper deals with staged.json; here it stays, and no temporary file is left.
  EXPECT_TRUE(fs::exists(fake.update() / "staged.json"));
  for (const auto& entry : fs::directory_iterator(fake.update())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// The helper refuses a download that lies directly in the staging folder without a record, so the app refuses
// it too: handed on, it would start a helper that refuses again at every quit.
TEST(UpdaterInstallOnQuit, DownloadDirectlyInTheStagingFolderIsNotHandedOn) {
  FakeApp fake;
  // A plain file with the right suffix inside the staging folder; all it lacks is the version
  // folder around it.
  fs::path top = fake.update() / ("staging/top" + std::string(Updater::artifactSuffix));
  writeFile(top, "image");
  fake.answer(stagedAnswer("1.1.0", top.string(), digest));
  EXPECT_EQ(run(fake), "skipped: the dmg path is not a plain file in the staging folder");
  // The path is judged before the script is written, so a refused image leaves no helper behind.
  EXPECT_FALSE(fs::exists(fake.update() / "install-helper.sh"));
}

TEST(UpdaterInstallOnQuit, ScriptNotWrittenOrNotStarted) {
  {
    FakeApp fake;
    fake.answer(stagedAnswer("1.1.0", fake.dmg("1.1.0").string(), digest));
    // The file inside makes the folder non-empty, so the script cannot take its place and the
    // write ends with EISDIR.
    writeFile(fake.update() / "install-helper.sh/occupied", "x");  // a folder in the script's place
    std::string before = updater_test::treeDigest(fake.tmp() / "state");
    EXPECT_EQ(run(fake), "skipped: " + std::error_code(EISDIR, std::generic_category()).message());
    // The whole state folder is compared, so a temporary file left by the failed write would show
    // up as well.
    EXPECT_EQ(updater_test::treeDigest(fake.tmp() / "state"), before);
  }
  {
    FakeApp fake;
    fake.answer(stagedAnswer("1.1.0", fake.dmg("1.1.0").string(), digest));
    // Here the script is written and only the start fails, with ENOENT for the missing shell.
    EXPECT_EQ(Updater::installOnQuit(fake.tmp() / "no-such-shell"),
              "skipped: " + std::error_code(ENOENT, std::generic_category()).message());
    EXPECT_EQ(readFile(fake.update() / "install-helper.sh"), std::string(Updater::helper));
    // The staged update outlives a failed start, so the next quit can try again.
    EXPECT_TRUE(fs::exists(fake.update() / "staged.json"));
  }
}

}  // namespace
