// The executable's command mode and the terminal command it writes, run for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "shim/command_shim.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Runs the built executable as a child process with `--write-command` and a target path, then
// judges it by its output, its exit status and what stands on disk afterwards. Some tests go a
// step further and execute the written command itself, against a bundle whose runtime only echoes
// its arguments, so what the command passes on can be compared word for word. Expected file
// contents come from `CommandShim::script`, given the path of the bundle that did the writing.
// Targets lie in temporary folders, so the tests share no files there.
fs::path appExecutable() {
  return bundleDir() / "Contents/MacOS/Brell_osk";
}

// A bundle at `app` holding a copy of the real executable and a stand-in runtime that prints its arguments.
void makeEchoBundle(const fs::path& app) {
  fs::create_directories(app / "Contents/MacOS");
  // The copy has to sit inside the new bundle, because the command it writes names the bundle it
  // was run from.
  fs::copy_file(appExecutable(), app / "Contents/MacOS/Brell_osk");
  // The brackets keep argument boundaries visible: an empty argument prints as `[]`, and `two
  // words` stays on one line.
  writeFile(app / "Contents/Resources/node/bin/node",
            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n", 0755);
}

}  // namespace

TEST(CommandMode, WritesThenFindsUnchanged) {
  TempDir dir;
  // The test does not create `bin`, so the first write also has to make the parent folder.
  fs::path at = dir / "bin/brell-osk";
  auto first = run(appExecutable(), {"--write-command", at.string()});
  EXPECT_EQ(first.out, "written\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(readFile(at), CommandShim::script(bundleDir().string()));

  auto second = run(appExecutable(), {"--write-command", at.string()});
  EXPECT_EQ(second.out, "unchanged\n");
  EXPECT_EQ(second.status, 0);
}

// Command mode is file work only: no login shell runs and no board starts, so nothing lands in the app's
// folders.
TEST(CommandMode, RunsNoLoginShellAndStartsNoBoard) {
  ScopedHome home;
  TempDir dir;
  fs::path marker = dir / "shell-ran";
  writeFile(dir / "sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
  ScopedEnv shell("SHELL", (dir / "sh").string());
  auto written = run(appExecutable(), {"--write-command", (dir / "bin/brell-osk").string()});
  EXPECT_EQ(written.out, "written\n");
  // A shell started in the background could outlive the command; the pause gives it time to leave
  // its marker before the check for absence.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(home.path() / ".local/state/Brell_osk/board.log"));
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/Brell OSK"));
}

TEST(CommandMode, KeepsWhatIsNotItsOwn) {
  struct Case {
    const char* name;
    // Puts the obstacle at the target path before the executable runs. The symlink's target need
    // not exist, since creating a link does not check it.
    std::function<void(const fs::path&)> place;
    std::string suffix;
  } cases[] = {
      {"foreign file", [](const fs::path& p) { writeFile(p, "#!/bin/sh\n"); },
       " was not written by this app; not replaced"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       " was not written by this app; not replaced"},
      {"symlink", [](const fs::path& p) { fs::create_symlink("/usr/lib/node_modules/brell-osk/cli.js", p); },
       " is a link to /usr/lib/node_modules/brell-osk/cli.js (an npm install); not replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path at = dir / "brell-osk";
    c.place(at);
    auto result = run(appExecutable(), {"--write-command", at.string()});
    EXPECT_EQ(result.out, "kept: " + at.string() + c.suffix + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(TerminalCommand, RunsTheBundledCliFromAnOddPathAndNoticesAMove) {
  TempDir dir;
  // The apostrophe would end a single-quoted string, `$HOME` would expand inside double quotes,
  // and the spaces would split an unquoted path.
  fs::path parent = dir / "it's a $HOME dir";
  fs::path app = parent / "Brell_osk.app";
  makeEchoBundle(app);
  fs::path shim = dir / "bin/brell-osk";
  auto written = run(app / "Contents/MacOS/Brell_osk", {"--write-command", shim.string()});
  ASSERT_EQ(written.out, "written\n");

  auto ran = run(shim, {"two words", "", "$HOME", "it's", "*"}, {}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "[" + (app / "Contents/Resources/brell-osk/index.mjs").string() +
                         "]\n[two words]\n[]\n[$HOME]\n[it's]\n[*]\n");

  // Renaming the parent makes the path stored in the command stale, while the command itself stays
  // in `bin`. `app` still holds the old path, which the message must name.
  fs::rename(parent, dir / "moved");
  auto moved = run(shim, {"status"});
  EXPECT_EQ(moved.status, 127);
  EXPECT_EQ(moved.out, "");
  EXPECT_EQ(moved.err, "brell-osk: Brell_osk.app is no longer at " + app.string() +
                           ". Open the app once and it will fix this command.\n");
}

TEST(TerminalCommand, TwoWritersAtOnceLeaveOneWholeShim) {
  TempDir dir;
  fs::path a = dir / "A/Brell_osk.app", b = dir / "B/Brell_osk.app";
  makeEchoBundle(a);
  makeEchoBundle(b);
  fs::path shim = dir / "bin/brell-osk";
  const std::string scriptA = CommandShim::script(a.string()), scriptB = CommandShim::script(b.string());
  // Overlap depends on scheduling, so the race is repeated: 25 rounds of four processes make 100
  // writers. From the second round on, they meet a command that already exists.
  for (int round = 0; round < 25; ++round) {
    std::vector<std::shared_ptr<platform::Process>> writers;
    for (const auto& app : {a, b, a, b}) {
      platform::SpawnOptions options;
      options.executable = app / "Contents/MacOS/Brell_osk";
      options.arguments = {"--write-command", shim.string()};
      std::error_code ec;
      writers.push_back(platform::Process::spawn(options, ec));
      ASSERT_TRUE(writers.back()) << ec.message();
    }
    // All four are spawned before any is awaited, so they can overlap, and all must end before the
    // file is read. Each must succeed, whichever bundle wrote last.
    for (auto& w : writers) EXPECT_EQ(waitForExit(*w), 0);
    std::string text = readFile(shim);
    ASSERT_TRUE(text == scriptA || text == scriptB) << "round " << round << ":\n" << text;
  }
  // Any other name in `bin`, such as a temporary file from an interrupted replacement, fails the
  // test.
  for (const auto& entry : fs::directory_iterator(dir / "bin")) {
    EXPECT_EQ(entry.path().filename(), "brell-osk") << "left behind: " << entry.path();
  }
}

TEST(CommandMode, ReportsAFolderItCannotWrite) {
  TempDir dir;
  fs::path locked = dir / "locked";
  // The outer folder gets 0755 so that the unprivileged user below can pass through it; 0555 on
  // the inner one permits entry and listing but no new files.
  fs::create_directories(locked);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  fs::path at = locked / "brell-osk";
  RunResult result;
  if (::geteuid() == 0) {
    // root writes anywhere; run as an ordinary user to see the failure a user would see.
    result = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      appExecutable().string(), "--write-command", at.string()});
  } else {
    result = run(appExecutable(), {"--write-command", at.string()});
  }
  EXPECT_EQ(result.out, "failed: Permission denied\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(at));
}

// A bare copy of the executable, outside any bundle, has no board to run: it says so and stops, and its
// command mode leaves a working terminal command alone.
TEST(BareExecutable, RefusesToStartAndKeepsAWorkingCommand) {
  TempDir dir;
  fs::path bare = dir / "bin/Brell_osk";
  fs::create_directories(bare.parent_path());
  fs::copy_file(appExecutable(), bare);
  ScopedHome home;

  auto started = run(bare, {}, {{"HOME", home.path().string()}});
  EXPECT_EQ(started.status, 1);
  // The message must name the folder that holds the executable, here `bin`.
  EXPECT_NE(started.err.find("is not inside its app bundle (" + (dir / "bin").string()), std::string::npos)
      << started.err;
  EXPECT_NE(readFile(home.path() / ".local/state/Brell_osk/app.log").find("is not inside its app bundle"),
            std::string::npos);

  fs::path at = dir / "brell-osk";
  // The real bundle writes the command first; without that success there would be no working
  // command to preserve.
  ASSERT_EQ(run(appExecutable(), {"--write-command", at.string()}).status, 0);
  const std::string working = readFile(at);
  auto rewrite = run(bare, {"--write-command", at.string()});
  EXPECT_EQ(rewrite.status, 1);
  EXPECT_EQ(rewrite.out, "kept: " + at.string() + " runs the app at " + bundleDir().string() + ", and " +
                             (dir / "bin").string() + " holds no runnable app; not replaced\n");
  EXPECT_EQ(readFile(at), working);
}
