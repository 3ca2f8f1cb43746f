// The Linux install helper, run for real with /bin/sh and this machine's tar, sha512sum, cp, find and setsid,
// on release archives packed with tar, and the installed app's real install tool. Fake apps are a real ELF
// stand-in (tests/fixtures/script_app, so that /proc/PID/exe names them) that runs a script beside it. Only
// `sleep` (fast, for the rollback), `mv` and `rm` (to make a swap or a delete fail) have stand-ins.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "tests/integration/install_helper_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/stock_tools.h"

using namespace install_helper_test;
using testing_support::namesIn;
using updater_test::treeDigest;

namespace {

bool waitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fake app's executable that notes how it was started: its environment, and whether it leads a session of
// its own (setsid). It writes the started marker of `version` where the app would, unless `hangs`.
std::string appExecutable(const fs::path& launches, const std::string& version, bool hangs) {
  std::string text =
      "#!/bin/sh\n"
      "if [ \"$(ps -o sid= -p $PPID | tr -d ' ')\" = \"$PPID\" ]; then LEADER=yes; else LEADER=no; fi\n"
      "printf '%s\\n' \"run " +
      version +
      " HOME=${HOME-unset} BRELL_OSK_HOME=${BRELL_OSK_HOME-unset} DISPLAY=${DISPLAY-unset} leader=$LEADER "
      "$*\" "
      ">> " +
      sq(launches) + "\n";
  if (!hangs) {
    text +=
        "if [ -n \"$BRELL_OSK_HOME\" ]; then D=\"$BRELL_OSK_HOME\"; else D=\"$HOME/.brell_osk\"; fi\n"
        "touch \"$D/app-update/started-" +
        version + "\"\n";
  }
  text += std::string("if [ \"$1\" = stay ]") + (hangs ? " || true" : "") +
          "; then while :; do /bin/sleep 0.1; done; fi\n";
  return text;
}

fs::path installTool() {
  return testing_support::bundleDir() / "Contents/MacOS/brell-osk-install-tool";
}

// Makes the script at the bundle's executable the script of an ELF stand-in in its place.
void hostScript(const fs::path& app) {
  fs::path exe = app / "Contents/MacOS/Brell_osk";
  if (!fs::exists(exe)) return;
  fs::rename(exe, exe.string() + ".sh");
  fs::copy_file(testing_support::buildDir() / "tests/fixtures/script_app", exe);
}

// A helper fixture for the Linux text, with its release archive packed.
struct LinuxFixture : HelperFixture {
  LinuxFixture() : HelperFixture(Kind::Linux) {
    setEnv("DISPLAY", ":77");
    install(apps() / "Brell_osk.app", "1.0.0", bid);
    packImage("1.1.0", bid, false, appExecutable(launches(), "1.1.0", false));
  }
  // An installed app, with the real install tool, whose executable notes its starts as appExecutable does.
  void install(const fs::path& at, const std::string& version, const std::string& identifier) const {
    fs::remove_all(at);
    updater_test::writeBundle(at, version, identifier, appExecutable(launches(), version, false));
    writeFile(at / "Contents/Resources/board.txt", "board of " + version);
    hostScript(at);
    fs::copy_file(installTool(), at / "Contents/MacOS/brell-osk-install-tool");
  }
  // The release archive, its app's executable an ELF stand-in.
  void packImage(const std::string& version, const std::string& identifier, bool signedApp,
                 const std::string& executable, const std::string& topName = "Brell_osk.app",
                 const std::function<void(const fs::path& app)>& change = {}) const {
    HelperFixture::packImage(version, identifier, signedApp, executable, topName, [&](const fs::path& app) {
      hostScript(app);
      if (change) change(app);
    });
  }
  // The installed app at `app` gets a tool that cannot exchange two folders (after `working` exchanges that
  // succeed), as on a file system without the exchange; it still reads property lists.
  void noExchange(const fs::path& app, int working = 0) const {
    writeFile(app / "Contents/MacOS/brell-osk-install-tool",
              "#!/bin/sh\nif [ \"$1\" = exchange ]; then\n  echo x >> " + sq(tmp() / "exchanges") +
                  "\n  if [ \"$(wc -l < " + sq(tmp() / "exchanges") + ")\" -gt " + std::to_string(working) +
                  " ]; then echo 'Invalid argument'; exit 3; fi\nfi\nexec " + sq(installTool()) + " \"$@\"\n",
              0755);
  }
  void fastSleep() const { writeFile(tmp() / "bin/sleep", "#!/bin/sh\nexec /bin/sleep 0.01\n", 0755); }
  void realSleep() const { fs::remove(tmp() / "bin/sleep"); }
};

// A process started from `executable` with `arguments`, reaped as soon as it ends; the report of its end
// comes on the main loop.
struct Running {
  std::shared_ptr<platform::Process> process;
  bool ended = false;

  Running(const fs::path& executable, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    std::error_code error;
    process = platform::Process::spawn(options, error);
    if (process) process->watchExit([this](int) { ended = true; });
  }
  ~Running() {
    if (process && !ended) process->kill();
    testing_support::runMainLoopUntil([this] { return ended; }, 2);
  }
  bool endsWithin(int milliseconds) {
    return testing_support::runMainLoopUntil([this] { return ended; }, milliseconds / 1000.0);
  }
};

// Ends every fake app that the helper started (they run detached, in sessions of their own).
void endLaunched(const fs::path& executable) {
  for (int i = 0; i < 3; ++i) {
    std::string ids = pgrep(executable.string());
    std::istringstream in(ids);
    for (pid_t id; in >> id;) ::kill(id, SIGKILL);
  }
}

TEST(InstallHelperLinux, SwapsStartsTheNewVersionDetachedAndCleansUp) {
  LinuxFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  writeFile(f.update() / "failed.json", R"({"version":"1.0.5","reason":"app-index-refused"})");
  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;

  EXPECT_EQ(treeDigest(app), f.imageAppDigest());  // the link inside the bundle came along as a link
  EXPECT_EQ(namesIn(f.apps()), std::vector<std::string>{"Brell_osk.app"});
  EXPECT_TRUE(fs::is_regular_file(f.update() / "started-1.1.0"));
  EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
  EXPECT_FALSE(fs::exists(f.update() / "failed.json"));
  EXPECT_FALSE(fs::exists(f.dmg()));
  EXPECT_TRUE(namesIn(f.tmpdir()).empty());
  // Started in a session of its own, with the app's HOME, BRELL_OSK_HOME and display.
  EXPECT_EQ(readFile(f.launches()), "run 1.1.0 HOME=" + f.home().string() + " BRELL_OSK_HOME=" +
                                        f.stateHome().string() + " DISPLAY=:77 leader=yes \n");
  std::string log = readFile(f.updateLog());  // ~/.local/state/Brell_osk/update.log
  EXPECT_TRUE(contains(log, "Z installed 1.1.0 at " + app.string() + ", starting it\n")) << log;
  EXPECT_TRUE(contains(log, "Z started 1.1.0; previous version removed\n"));
  EXPECT_FALSE(contains(log, "failed"));
}

// A power cut right after the swap must find the new app whole on disk: the helper writes it to disk before
// it takes the app's place, and writes the folder's renames after. A `sync` and an install tool that note
// their calls, in order, show it.
TEST(InstallHelperLinux, TheNewCopyReachesTheDiskBeforeItTakesTheAppsPlace) {
  LinuxFixture f;
  fs::path app = f.apps() / "Brell_osk.app";
  fs::path trace = f.tmp() / "trace";
  writeFile(f.tmp() / "bin/sync",
            "#!/bin/sh\nprintf '%s\\n' \"sync $*\" >> " + sq(trace) + "\nexec /bin/sync \"$@\"\n", 0755);
  writeFile(app / "Contents/MacOS/brell-osk-install-tool",
            "#!/bin/sh\n[ \"$1\" = exchange ] && printf '%s\\n' \"$*\" >> " + sq(trace) + "\nexec " +
                sq(installTool()) + " \"$@\"\n",
            0755);
  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(treeDigest(app), f.imageAppDigest());

  std::string calls = readFile(trace);
  std::string fresh = (f.apps() / ".Brell_osk.app.new").string();
  auto synced = calls.find("sync -f -- " + fresh + "\n");
  auto exchanged = calls.find("exchange " + fresh + " " + app.string() + "\n");
  auto folder = calls.find("sync -- " + f.apps().string() + "\n", exchanged);
  ASSERT_NE(synced, std::string::npos) << calls;
  ASSERT_NE(exchanged, std::string::npos) << calls;
  EXPECT_LT(synced, exchanged) << calls;
  EXPECT_NE(folder, std::string::npos) << calls;
  endLaunched(app / "Contents/MacOS/Brell_osk");
}

struct Injection {
  const char* name;
  const char* reason;
  std::string detail;  // "$DEST" stands for the destination path
  std::function<void(LinuxFixture&)> arrange;
  std::string appName = "Brell_osk.app";
  bool newLeftBehind = false;
};

TEST(InstallHelperLinux, EachFailureLeavesTheInstalledAppUntouchedAndRecordsATrueReason) {
  const std::string outsideMember = "the download holds a member that would land outside its folder";
  const std::string linkOut = "the app holds a link that leads out of it";
  auto exe = [](LinuxFixture& f) { return appExecutable(f.launches(), "1.1.0", false); };
  const Injection injections[] = {
      {"no work folder", "app-install-copy-failed", "no private work folder",
       [](LinuxFixture& f) { f.setTmpdir(f.tmp() / "no-such-folder"); }},
      {"a folder named like the archive", "app-install-copy-failed", "the download could not be copied",
       [](LinuxFixture& f) {
         fs::remove(f.dmg());
         fs::create_directories(f.dmg() / "inside");
       }},
      {"archive changed after verification", "app-artifact-mismatch",
       "the download changed after it was verified",
       [](LinuxFixture& f) {
         writeFile(f.tmp() / "verified-before", "");
         writeFile(f.dmg(), readFile(f.dmg()) + "appended");
       }},
      {"not an archive", "app-install-mount-failed", "the download could not be opened",
       [](LinuxFixture& f) { writeFile(f.dmg(), "not an archive"); }},
      {"a cut-off archive", "app-install-mount-failed", "the download could not be opened",
       [](LinuxFixture& f) {
         std::string whole = readFile(f.dmg());
         writeFile(f.dmg(), whole.substr(0, whole.size() / 2));
       }},
      {"a .. member", "app-install-mount-failed", outsideMember,
       [](LinuxFixture& f) {
         writeFile(f.tmp() / "escape", "planted");
         f.pack("Brell_osk.app ../escape");
         fs::remove(f.tmp() / "escape");
       }},
      {"an absolute member", "app-install-mount-failed", outsideMember,
       [](LinuxFixture& f) {
         writeFile(f.tmp() / "absolute", "planted");
         f.pack("Brell_osk.app " + sq(f.tmp() / "absolute"));
         fs::remove(f.tmp() / "absolute");
       }},
      {"a named pipe", "app-install-mount-failed", outsideMember,
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app",
                     [](const fs::path& a) { shell("mkfifo " + sq(a / "Contents/pipe")); });
       }},
      {"a hard link", "app-install-mount-failed", outsideMember,
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app", [](const fs::path& a) {
           fs::create_hard_link(a / "Contents/Info.plist", a / "Contents/hard");
         });
       }},
      {"a member written through a link", "app-install-mount-failed", "the download could not be opened",
       [](LinuxFixture& f) {
         // First a link to a folder outside, then a file below the link's name.
         fs::path image = f.tmp() / "image";
         fs::create_directories(f.tmp() / "outside");
         fs::remove(image / "Brell_osk.app/Contents/Resources/board-link.txt");
         fs::create_directory_symlink(f.tmp() / "outside",
                                      image / "Brell_osk.app/Contents/Resources/board-link.txt");
         fs::path through = f.tmp() / "through";
         writeFile(through / "Brell_osk.app/Contents/Resources/board-link.txt/evil", "planted");
         fs::path tar = f.tmp() / "two.tar";
         shell("tar -cf " + sq(tar) + " -C " + sq(image) + " Brell_osk.app && tar -rf " + sq(tar) + " -C " +
               sq(through) + " Brell_osk.app/Contents/Resources/board-link.txt/evil && gzip -c " + sq(tar) +
               " > " + sq(f.dmg()));
       }},
      {"no Brell_osk.app inside", "app-install-copy-failed",
       "the app could not be copied out of the download",
       [exe](LinuxFixture& f) { f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Other.app"); }},
      {"Brell_osk.app a link", "app-install-copy-failed", "the app could not be copied out of the download",
       [](LinuxFixture& f) {
         fs::remove_all(f.tmp() / "image");
         fs::create_directories(f.tmp() / "image");
         fs::create_directory_symlink(f.apps() / "Brell_osk.app", f.tmp() / "image/Brell_osk.app");
         f.pack("Brell_osk.app");
       }},
      {"wrong version", "app-version-mismatch", "the download holds version 1.0.9, not 1.1.0",
       [exe](LinuxFixture& f) { f.packImage("1.0.9", HelperFixture::bid, false, exe(f)); }},
      {"Info.plist a link", "app-version-mismatch", "the download holds version , not 1.1.0",
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app", [&f](const fs::path& a) {
           fs::remove(a / "Contents/Info.plist");
           fs::create_symlink(f.apps() / "Brell_osk.app/Contents/Info.plist", a / "Contents/Info.plist");
         });
       }},
      {"wrong identity", "app-install-identity-mismatch",
       "the download is app com.example.other, not com.example.brell",
       [exe](LinuxFixture& f) { f.packImage("1.1.0", "com.example.other", false, exe(f)); }},
      {"a relative link leading out", "app-signature-refused", linkOut,
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app", [](const fs::path& a) {
           fs::create_symlink("../../../Brell_osk.app/Contents", a / "Contents/Resources/out");
         });
       }},
      {"an absolute link", "app-signature-refused", linkOut,
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app",
                     [](const fs::path& a) { fs::create_symlink("/etc/passwd", a / "Contents/passwd"); });
       }},
      {"no executable", "app-signature-refused", "the app has no executable",
       [exe](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, exe(f), "Brell_osk.app",
                     [](const fs::path& a) { fs::remove(a / "Contents/MacOS/Brell_osk"); });
       }},
      {"another app at the destination", "app-install-swap-failed", "another app is already at $DEST",
       [](LinuxFixture& f) {
         fs::remove_all(f.apps() / "Brell_osk.app");
         f.install(f.apps() / "Brell OSK.app", "1.0.0", HelperFixture::bid);
         f.install(f.apps() / "Brell_osk.app", "3.0.0", "com.example.other");
       },
       "Brell OSK.app"},
      {"no exchange, and the installed app cannot be moved", "app-install-swap-failed",
       "the installed app could not be moved aside",
       [](LinuxFixture& f) {
         f.noExchange(f.apps() / "Brell_osk.app");
         writeFile(f.tmp() / "fail-mv", (f.apps() / "Brell_osk.app").string());
       }},
      {"no exchange, and the new app cannot be put in place", "app-install-swap-failed",
       "the new app could not be put in place",
       [](LinuxFixture& f) {
         f.noExchange(f.apps() / "Brell_osk.app");
         writeFile(f.tmp() / "fail-mv", (f.apps() / ".Brell_osk.app.new").string());
       },
       "Brell_osk.app", true},
      {"the installed app has no install tool", "app-install-copy-failed",
       "the installed app has no install tool",
       [](LinuxFixture& f) { fs::remove(f.apps() / "Brell_osk.app/Contents/MacOS/brell-osk-install-tool"); }},
      {"the new app cannot be written to disk", "app-install-copy-failed",
       "the new app could not be written to disk",
       [](LinuxFixture& f) { writeFile(f.tmp() / "bin/sync", "#!/bin/sh\nexit 1\n", 0755); }},
  };
  for (const auto& c : injections) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    std::string verified = f.sha512();
    c.arrange(f);
    // The digest the CLI verified: of the archive as arranged, unless it changed after that.
    std::string sum = fs::exists(f.tmp() / "verified-before") ? verified : f.sha512();
    fs::remove(f.tmp() / "verified-before");
    fs::path app = f.apps() / c.appName;
    std::string before = treeDigest(f.apps());
    std::string archiveBefore = treeDigest(f.dmg());

    auto result = f.run(app, sum);
    EXPECT_EQ(result.status, 1) << result.output;

    std::string detail = c.detail;
    if (auto at = detail.find("$DEST"); at != std::string::npos) {
      detail.replace(at, 5, (f.apps() / "Brell_osk.app").string());
    }
    auto record = f.failed();
    ASSERT_TRUE(record.is_object()) << readFile(f.update() / "failed.json") << readFile(f.updateLog());
    EXPECT_EQ(record["reason"], c.reason);
    EXPECT_EQ(record["detail"], detail);
    EXPECT_EQ(record["version"], "1.1.0");
    EXPECT_TRUE(std::regex_match(record["failedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
    EXPECT_EQ(treeDigest(f.dmg()), archiveBefore);
    EXPECT_TRUE(
        contains(readFile(f.updateLog()), "Z failed: " + std::string(c.reason) + " (" + detail + ")\n"));
    EXPECT_FALSE(fs::exists(f.launches()));
    if (c.newLeftBehind) {
      EXPECT_TRUE(fs::is_directory(f.apps() / ".Brell_osk.app.new"));
      fs::remove_all(f.apps() / ".Brell_osk.app.new");
    }
    EXPECT_EQ(treeDigest(f.apps()), before);
    EXPECT_TRUE(namesIn(f.tmpdir()).empty());  // the work folder is gone, and nothing landed beside it
    EXPECT_FALSE(fs::exists(f.tmp() / "escape"));
    EXPECT_FALSE(fs::exists(f.tmp() / "absolute"));
    EXPECT_FALSE(fs::exists(f.tmp() / "outside/evil"));
    EXPECT_EQ(namesIn(f.update()), (std::vector<std::string>{"failed.json", "install.lock", "staging"}));
  }
}

// An app folder whose path holds a space, quotes and "(1)": instances are found by their exact executable
// path, so the new version that never starts is ended before its bundle is deleted, and a process at a path
// that
// "(1)" would match as a pattern is left alone.
TEST(InstallHelperLinux, RollsBackAtAnOddPathEndingOnlyTheNewVersion) {
  LinuxFixture f;
  f.fastSleep();
  fs::path folder = f.tmp() / "My Apps 'q\" (1)";
  fs::path app = folder / "Brell_osk (1).app";
  f.install(app, "1.0.0", HelperFixture::bid);
  fs::path decoy = folder / "Brell_osk 1.app";
  f.install(decoy, "0.5.0", HelperFixture::bid);
  f.packImage("1.1.0", HelperFixture::bid, false, appExecutable(f.launches(), "1.1.0", true));
  f.setEnv("XDG_STATE_HOME", (f.tmp() / "xdg-state").string());
  fs::create_directories(f.tmp() / "xdg-state/Brell_osk");
  Running other(decoy / "Contents/MacOS/Brell_osk", {"stay"});
  ASSERT_TRUE(other.process);
  std::string before = treeDigest(app);

  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;

  EXPECT_EQ(treeDigest(app), before);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"Brell_osk (1).app", "Brell_osk 1.app"}));
  EXPECT_FALSE(other.endsWithin(200));  // the decoy still runs
  auto record = f.failed();
  EXPECT_EQ(record["reason"], "app-install-start-failed");
  EXPECT_EQ(record["detail"], "version 1.1.0 did not start, so the previous version was put back");
  EXPECT_FALSE(fs::exists(f.update() / "staged.json"));
  EXPECT_TRUE(fs::exists(f.dmg()));
  std::string env = " HOME=" + f.home().string() + " BRELL_OSK_HOME=" + f.stateHome().string() +
                    " DISPLAY=:77 leader=yes \n";
  waitUntil([&] { return contains(readFile(f.launches()), "run 1.0.0"); }, 10);
  std::string launches = readFile(f.launches());
  EXPECT_TRUE(contains(launches, "\nrun 1.1.0" + env + "run 1.0.0" + env)) << launches;
  std::string log = readFile(f.tmp() / "xdg-state/Brell_osk/update.log");
  EXPECT_TRUE(contains(log,
                       "Z failed: app-install-start-failed (version 1.1.0 did not start, so the previous "
                       "version was put back)\n"))
      << log;
  endLaunched(app / "Contents/MacOS/Brell_osk");
}

// An instance of the previous version started during the install is found by its executable (/proc/PID/exe),
// whatever its path holds and however it was started; a process that only names the path is left alone.
TEST(InstallHelperLinux, AnInstanceStartedDuringTheInstallIsFoundByItsExecutable) {
  struct Case {
    const char* name;
    std::string folder;
    bool throughLink = false;  // started through a symbolic link to the app's folder
  };
  const Case cases[] = {
      {"quotes and (1)", "My Apps 'q\" (1)"},
      {"reached through a link", "real apps", true},
      {"not ASCII", "Pr\u00f6gramme \u00e4\u00fc"},
      {"a tab", "my\tapps"},
      {"a newline", "my\napps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    f.setEnv("LC_ALL", "C");  // the C locale: no byte of the path is a character there
    fs::path app = f.tmp() / c.folder / "Brell_osk (1).app";
    f.install(app, "1.0.0", HelperFixture::bid);
    fs::path startedFrom = app;
    if (c.throughLink) {
      fs::create_directory_symlink(f.tmp() / c.folder, f.tmp() / "link");
      startedFrom = f.tmp() / "link" / app.filename();
    }
    Running stale(startedFrom / "Contents/MacOS/Brell_osk", {"stay"});
    ASSERT_TRUE(stale.process);
    // A process whose command line holds the path as part of a longer word is not the app.
    Running bystander("/bin/sh", {"-c", "/bin/sleep 30", (app / "Contents/MacOS/Brell_osk.log").string()});
    waitUntil([&] { return fs::exists(f.launches()); }, 5);

    auto result = f.run(app);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(stale.endsWithin(2000));
    EXPECT_EQ(testing_support::terminationStatus(*stale.process), SIGKILL);
    EXPECT_FALSE(bystander.endsWithin(200));
    EXPECT_TRUE(contains(readFile(f.updateLog()),
                         "Z the previous version was started again during the install (pid " +
                             std::to_string(stale.process->pid()) + "): closing it\n"))
        << readFile(f.updateLog());
    EXPECT_TRUE(contains(readFile(f.updateLog()), "Z started 1.1.0; previous version removed\n"));
    EXPECT_EQ(treeDigest(app), f.imageAppDigest());  // a name of the user's own is kept
    EXPECT_EQ(namesIn(f.tmp() / c.folder), std::vector<std::string>{"Brell_osk (1).app"});
  }
}

// Root's tar keeps set-id bits, and the check then refuses the app; an ordinary user's tar drops them, and
// the app installs. Either way no installed file is set-id.
TEST(InstallHelperLinux, NoInstalledFileIsSetId) {
  LinuxFixture f;
  f.packImage("1.1.0", HelperFixture::bid, false, appExecutable(f.launches(), "1.1.0", false),
              "Brell_osk.app", [](const fs::path& a) {
                writeFile(a / "Contents/MacOS/tool", "#!/bin/sh\n", 04755);
                ::chmod((a / "Contents/MacOS/tool").c_str(), 04755);
              });
  auto result = f.run(f.apps() / "Brell_osk.app");
  if (result.status != 0) {
    EXPECT_EQ(f.failed()["reason"], "app-signature-refused");
    EXPECT_EQ(f.failed()["detail"], "the app holds a set-id file");
  } else {
    EXPECT_TRUE(fs::exists(f.apps() / "Brell_osk.app/Contents/MacOS/tool"));
  }
  for (const auto& entry : fs::recursive_directory_iterator(f.apps())) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    EXPECT_EQ(info.st_mode & 06000, 0u) << entry.path();
  }
}

// The whole helper with nothing on PATH but what every desktop has.
TEST(InstallHelperLinux, InstallsWithOnlyTheStockToolsOnPath) {
  LinuxFixture f;
  testing_support::makeStockTools(f.tmp() / "stock");
  f.setEnv("PATH", (f.tmp() / "stock").string());
  fs::path app = f.apps() / "Brell_osk.app";
  auto result = f.run(app);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(treeDigest(app), f.imageAppDigest());
  EXPECT_EQ(namesIn(f.apps()), std::vector<std::string>{"Brell_osk.app"});
  std::string log = readFile(f.updateLog());
  EXPECT_TRUE(contains(log, "Z started 1.1.0; previous version removed\n")) << log;
  EXPECT_FALSE(contains(log, "failed")) << log;
  EXPECT_FALSE(contains(log, "two renames")) << log;
  EXPECT_TRUE(namesIn(f.tmpdir()).empty());
}

// A rollback whose delete or move fails says what really happened, and never nests one app in another.
TEST(InstallHelperLinux, RollbackSaysWhatReallyHappened) {
  struct Case {
    const char* name;
    std::function<void(LinuxFixture&)> arrange;
    std::string detail;
    bool previousAtPlace;  // the previous app is back at the app's place
    std::string logged;    // a line the log must hold
    std::string leftAt;    // a copy left beside it, by name
  };
  const std::string putBack = "version 1.1.0 did not start, so the previous version was put back";
  const Case cases[] = {
      {"a read-only folder in the new app",
       [](LinuxFixture& f) {
         f.packImage("1.1.0", HelperFixture::bid, false, appExecutable(f.launches(), "1.1.0", true),
                     "Brell_osk.app",
                     [](const fs::path& a) { fs::permissions(a / "Contents/Resources", fs::perms(0555)); });
       },
       putBack, true, "", ""},
      {"the new app cannot be deleted",
       [](LinuxFixture& f) { writeFile(f.tmp() / "fail-rm", (f.apps() / ".Brell_osk.app.old").string()); },
       putBack, true, "could not remove the version that did not start, at $OLD", ".Brell_osk.app.old"},
      {"no exchange back, and the new app cannot be moved away",
       [](LinuxFixture& f) {
         f.noExchange(f.apps() / "Brell_osk.app", 1);
         writeFile(f.tmp() / "fail-mv", (f.apps() / "Brell_osk.app").string());
       },
       "version 1.1.0 did not start, and the previous version could not be put back: it is at $OLD", false,
       "the file system could not exchange", ".Brell_osk.app.old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxFixture f;
    f.fastSleep();
    f.packImage("1.1.0", HelperFixture::bid, false, appExecutable(f.launches(), "1.1.0", true));
    fs::path app = f.apps() / "Brell_osk.app";
    c.arrange(f);
    std::string before = treeDigest(app);
    std::string newDigest = f.imageAppDigest();
    auto result = f.run(app);
    EXPECT_EQ(result.status, 0) << result.output;
    auto expand = [&](std::string text) {
      for (size_t at; (at = text.find("$OLD")) != std::string::npos;)
        text.replace(at, 4, (f.apps() / ".Brell_osk.app.old").string());
      return text;
    };
    std::string log = readFile(f.updateLog());
    EXPECT_EQ(f.failed()["detail"], expand(c.detail)) << log;
    EXPECT_TRUE(contains(log, "Z failed: app-install-start-failed (" + expand(c.detail) + ")\n")) << log;
    if (!c.logged.empty()) {
      EXPECT_TRUE(contains(log, expand(c.logged))) << log;
    }
    if (c.previousAtPlace) {
      EXPECT_EQ(treeDigest(app), before);
    } else {
      EXPECT_EQ(treeDigest(app), newDigest);
      EXPECT_FALSE(contains(log, "put back)")) << log;
    }
    std::vector<std::string> names{"Brell_osk.app"};
    if (!c.leftAt.empty()) {
      names.insert(names.begin(), c.leftAt);
      // Never nested in the other. The previous app, when it is the one left, is whole.
      EXPECT_FALSE(fs::exists(f.apps() / c.leftAt / "Brell_osk.app"));
      EXPECT_FALSE(fs::exists(app / c.leftAt));
      if (!c.previousAtPlace) {
        EXPECT_TRUE(treeDigest(f.apps() / c.leftAt) == before);
      }
    }
    EXPECT_EQ(namesIn(f.apps()), names);
    endLaunched(app / "Contents/MacOS/Brell_osk");
    fs::remove(f.tmp() / "fail-rm");
    shell("chmod -R u+rwx " + sq(f.tmp() / "image") + " " + sq(f.apps()));
  }
}

// The cut sweep. Every program the helper runs is reached through a wrapper (for every stock tool, and for
// the install tool) that counts it and, at the chosen count, kills the helper's whole process group before
// the program runs, as a power cut, a logout or a SIGKILL would. Runs of the same command line (the waits'
// sleeps) count once. At an `rm` of a folder the cut also comes in the middle of the delete: part of the tree
// is deleted first. After every cut the app's place holds the previous app or the new one, whole and byte
// for byte.
struct CutSweep {
  bool rollback;
  int part = 0;       // the sweep runs in three parts (cut points by their count modulo 3), each its own test
  int points = 0;     // counted cut points
  int midDelete = 0;  // of those, also cut in the middle of a delete

  testing_support::TempDir tools{"brell-cut-tools"};

  // Wrappers in `cut` for the programs in `stock`; their state lives in $BRELL_CUT_STATE.
  static void writeWrappers(const fs::path& stock, const fs::path& cut) {
    fs::create_directories(cut);
    for (const auto& entry : fs::directory_iterator(stock)) {
      std::string name = entry.path().filename().string();
      std::string real = sq(entry.path());
      std::string text = "#!/bin/dash\nS=$BRELL_CUT_STATE\n";
      if (name == "sleep") {
        // The waits poll; a repeated sleep neither counts nor sleeps.
        text += "read -r last < \"$S/last\" 2>/dev/null\n[ \"sleep $*\" = \"$last\" ] && exit 0\n";
      }
      text += "exec 8>>\"$S/lock\"\n" + sq(stock / "flock") +
              " 8\n"
              "last=\n[ -f \"$S/last\" ] && read -r last < \"$S/last\"\n"
              "this=\"" +
              name +
              " $*\"\n"
              "if [ \"$this\" != \"$last\" ]; then\n"
              "  n=0\n  [ -f \"$S/count\" ] && read -r n < \"$S/count\"\n  n=$((n + 1))\n"
              "  echo \"$n\" > \"$S/count\"\n  printf '%s\\n' \"$this\" > \"$S/last\"\n"
              "  printf '%s %s\\n' \"$n\" \"$this\" >> \"$S/trace\"\n"
              "  read -r at < \"$S/at\"\n"
              "  if [ \"$n\" = \"$at\" ]; then\n"
              "    read -r mode < \"$S/mode\"\n"
              "    if [ \"$mode\" = mid ]; then\n"
              "      for a in \"$@\"; do\n"
              "        [ -d \"$a\" ] && " +
              sq(stock / "find") + " \"$a\" -type f | " + sq(stock / "head") +
              " -n 3 | while IFS= read -r f; do " + sq(stock / "rm") +
              " -f \"$f\"; done\n"
              "      done\n"
              "    fi\n"
              "    kill -9 0\n"
              "  fi\n"
              "fi\n"
              "exec 8>&-\n";
      text += name == "sleep" ? "exec " + real + " 0.01\n" : "exec " + real + " \"$@\"\n";
      writeFile(cut / name, text, 0755);
    }
  }

  // One run of the helper, cut at the `at`-th program (0: never) in `mode` ("before" or "mid"). Returns the
  // trace of the programs it ran.
  std::string runOnce(int at, const std::string& mode) {
    LinuxFixture f;
    f.setDetached();
    fs::path app = f.apps() / "Brell_osk.app";
    // The new version starts, and writes its marker only on the success path; either way it ends at once.
    f.packImage("1.1.0", HelperFixture::bid, false,
                rollback ? "#!/bin/sh\nexit 0\n" : appExecutable(f.launches(), "1.1.0", false));
    fs::path state = f.tmp() / "cut";
    fs::create_directories(state);
    writeFile(state / "at", std::to_string(at) + "\n");
    writeFile(state / "mode", mode + "\n");
    f.setEnv("BRELL_CUT_STATE", state.string());
    // The install tool goes through a wrapper too.
    fs::path tool = app / "Contents/MacOS/brell-osk-install-tool";
    writeFile(tool, "#!/bin/dash\nexec " + sq(tools / "cut-bin/env") + " " + sq(installTool()) + " \"$@\"\n",
              0755);
    f.setEnv("PATH", (tools / "cut-bin").string());
    std::string before = treeDigest(app);
    std::string after = f.imageAppDigest();

    auto result = f.run(app);
    std::string trace = readFile(state / "trace");
    std::string place = treeDigest(app);
    EXPECT_TRUE(place == before || place == after) << "cut at " << at << " (" << mode << "):\n" << trace;
    if (at == 0) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_TRUE(place == (rollback ? before : after)) << trace;
    }
    endLaunched(app / "Contents/MacOS/Brell_osk");
    return trace;
  }

  void sweep() {
    testing_support::makeStockTools(tools / "stock");
    writeWrappers(tools / "stock", tools / "cut-bin");
    std::string whole = runOnce(0, "before");
    // The programs by their count; a command line may span lines.
    std::vector<std::string> programs;
    std::istringstream in(whole);
    for (std::string line; std::getline(in, line);) {
      std::string number = std::to_string(programs.size() + 1) + " ";
      if (line.rfind(number, 0) == 0) {
        programs.push_back(line);
      } else if (!programs.empty()) {
        programs.back() += "\n" + line;
      }
    }
    ASSERT_GT(programs.size(), 40u);
    for (size_t i = 0; i < programs.size(); ++i) {
      int at = static_cast<int>(i) + 1;
      if (at % 3 != part) continue;
      ++points;
      SCOPED_TRACE(programs[i].substr(0, 200));
      runOnce(at, "before");
      if (programs[i].find(" rm -rf -- ") != std::string::npos) {
        ++midDelete;
        runOnce(at, "mid");
      }
    }
    std::cout << (rollback ? "rollback" : "success") << " path, part " << part << ": " << points << " of "
              << programs.size() << " cut points, " << midDelete
              << " of them also in the middle of a delete\n";
  }
};

class InstallHelperLinuxCuts : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(InstallHelperLinuxCuts, EveryCutLeavesAWholeApp) {
  CutSweep sweep{std::get<0>(GetParam()), std::get<1>(GetParam())};
  sweep.sweep();
  // A third of either path runs well over ten programs: fewer means the trace lost the helper's commands.
  EXPECT_GT(sweep.points, 10);
}

INSTANTIATE_TEST_SUITE_P(Paths, InstallHelperLinuxCuts,
                         testing::Combine(testing::Bool(), testing::Values(0, 1, 2)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& param) {
                           return std::string(std::get<0>(param.param) ? "RollbackPath" : "SuccessPath") +
                                  "Part" + std::to_string(std::get<1>(param.param));
                         });

}  // namespace

TEST(InstallHelperLinux, ALockThatIsNotARegularFileIsRefusedAtOnceAndNothingChanges) {
  struct Plant {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
  };
  const std::vector<Plant> plants = {
      {"named pipe",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link to a file",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"dangling link",
       [](const fs::path& lock, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere.string() + ".none", lock);
       }},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    LinuxFixture f;
    fs::path app = f.apps() / "Brell_osk.app";
    std::string before = treeDigest(app);
    fs::path elsewhere = f.tmp() / "someone-elses-file";
    writeFile(elsewhere, "kept\n", 0644);
    plant.make(f.update() / "install.lock", elsewhere);
    auto result = f.run(app);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_TRUE(contains(readFile(f.updateLog()), "refused: " + (f.update() / "install.lock").string() +
                                                      " is not a regular file; move it away\n"))
        << readFile(f.updateLog());
    EXPECT_EQ(treeDigest(app), before);
    EXPECT_EQ(readFile(elsewhere), "kept\n");
    EXPECT_FALSE(fs::exists(elsewhere.string() + ".none"));
  }
}
