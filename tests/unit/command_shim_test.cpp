/*
 * Checks the small shell script behind the brell-osk terminal command, and the install that puts
 * it in place. script() builds the text for one bundle path; install() weighs that text against
 * what is at the target and answers with a line that begins with written, unchanged, kept or
 * failed. The install tests prepare a target in a TempDir, then look at content, mode or file type
 * to see that the app replaces its own shims and leaves the rest alone.
 */
#include "shim/command_shim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Written out by hand instead of built from script(), so a change to the shim has to be made here
// too. When node is gone, the message goes to stderr and the status is 127, the shell's own for a
// command not found. Otherwise exec lets node take the shell's place, so its exit status reaches
// the caller, and "$@" passes the arguments on with their spaces.
const char* kExpectedShim =
    "#!/bin/sh\n"
    "# brell-osk: written by Brell_osk.app (ADR-053). The app rewrites this file when it starts; edits are "
    "lost.\n"
    "APP='/Applications/Brell_osk.app'\n"
    "R=\"$APP/Contents/Resources\"\n"
    "if [ ! -x \"$R/node/bin/node\" ]; then\n"
    "  echo \"brell-osk: Brell_osk.app is no longer at $APP. Open the app once and it will fix this "
    "command.\" >&2\n"
    "  exit 127\n"
    "fi\n"
    "exec \"$R/node/bin/node\" \"$R/brell-osk/index.mjs\" \"$@\"\n";

}  // namespace

TEST(CommandShimScript, IsTheNineLinesByteForByte) {
  EXPECT_EQ(CommandShim::script("/Applications/Brell_osk.app"), kExpectedShim);
}

// Inside single quotes the shell expands nothing, so $HOME stays as it is. A single quote cannot
// be escaped there: it closes the string, adds \' and opens a new one, which turns o'neil into
// o'\''neil.
TEST(CommandShimScript, QuotesSingleQuotesOnlyAndKeepsDollarsAndSpaces) {
  std::string text = CommandShim::script("/Users/o'neil/My $HOME/Brell_osk.app");
  EXPECT_NE(text.find("\nAPP='/Users/o'\\''neil/My $HOME/Brell_osk.app'\n"), std::string::npos) << text;
}

TEST(CommandShimInstall, CreatesMissingFoldersWithAnExecutableShim) {
  TempDir home;
  fs::path at = home / ".local/bin/brell-osk";  // neither .local nor bin exists
  EXPECT_EQ(CommandShim::install(at, "/A/Brell_osk.app"), "written");
  EXPECT_EQ(readFile(at), CommandShim::script("/A/Brell_osk.app"));
  EXPECT_EQ(modeOf(at), 0755);
  // Nothing else is left beside it (no temporary file of the write, whatever its name).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / ".local/bin"))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"brell-osk"});
}

// Equal content is enough for "unchanged": the missing execute bit is not put back, and the same
// modification time shows that the file was not written again.
TEST(CommandShimInstall, CurrentShimIsLeftUntouchedEvenWithoutExecuteBit) {
  TempDir home;
  fs::path at = home / "brell-osk";
  ASSERT_EQ(CommandShim::install(at, "/A/Brell_osk.app"), "written");
  ::chmod(at.c_str(), 0644);
  auto before = fs::last_write_time(at);
  EXPECT_EQ(CommandShim::install(at, "/A/Brell_osk.app"), "unchanged");
  EXPECT_EQ(modeOf(at), 0644);
  EXPECT_EQ(fs::last_write_time(at), before);
}

// Files that are the app's own are rewritten; anything else stands.
TEST(CommandShimInstall, DecidesByWhatIsAtTheTarget) {
  struct Case {
    const char* name;
    std::string existing;  // content of a file placed at the target first
    bool rewritten;
  };
  const std::string own = CommandShim::script("/Old/Brell_osk.app");
  std::string legacy = own;
  // Swaps the marker inside a real script, so the former name is the sole difference from a shim
  // written today.
  legacy.replace(legacy.find(CommandShim::marker), CommandShim::marker.size(), CommandShim::legacyMarker);
  std::string edited = own + "echo extra\n";
  const Case cases[] = {
      {"own shim for another app path", own, true},
      {"shim under the former name", legacy, true},
      {"own shim edited by the user", edited, true},
      {"user's own script", "#!/bin/sh\necho mine\n", false},
      {"marker inside invalid UTF-8", std::string(CommandShim::marker) + "\xff\xfe\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path at = dir / "brell-osk";
    // Mode 0600 differs from the shim's 0755, so the mode tells a rewritten file from a kept one
    // as well as the content does.
    writeFile(at, c.existing, 0600);
    std::string result = CommandShim::install(at, "/New/Brell_osk.app");
    if (c.rewritten) {
      EXPECT_EQ(result, "written");
      EXPECT_EQ(readFile(at), CommandShim::script("/New/Brell_osk.app"));
      EXPECT_EQ(modeOf(at), 0755);
    } else {
      EXPECT_EQ(result, "kept: " + at.string() + " was not written by this app; not replaced");
      EXPECT_EQ(readFile(at), c.existing);
      EXPECT_EQ(modeOf(at), 0600);
    }
  }
}

TEST(CommandShimInstall, KeepsAFolderOrAnotherNonFileAtTheTarget) {
  // A named pipe would block a read with no writer; it is no shim of ours all the same.
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "named pipe");
    TempDir dir;
    fs::path at = dir / "brell-osk";
    if (folder) {
      fs::create_directory(at);
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    EXPECT_EQ(CommandShim::install(at, "/A/Brell_osk.app"),
              "kept: " + at.string() + " was not written by this app; not replaced");
    // Looks at the type without opening the target, so the check itself cannot block on the pipe.
    EXPECT_EQ(fs::symlink_status(at).type(), folder ? fs::file_type::directory : fs::file_type::fifo);
  }
}

// A dangling link has to be noticed as a link: a check that follows it would report that nothing
// is there, and a write could then replace it. The message quotes the link's target as stored,
// relative to the link's folder.
TEST(CommandShimInstall, KeepsSymbolicLinksLiveOrDangling) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "live");
    TempDir dir;
    fs::path destination = dir / "lib/node_modules/brell-osk/bin.js";
    if (!dangling) writeFile(destination, "// npm's\n");
    fs::path at = dir / "brell-osk";
    fs::create_symlink("lib/node_modules/brell-osk/bin.js", at);
    EXPECT_EQ(CommandShim::install(at, "/A/Brell_osk.app"),
              "kept: " + at.string() +
                  " is a link to lib/node_modules/brell-osk/bin.js (an npm install); not replaced");
    EXPECT_TRUE(fs::is_symlink(at));
    if (!dangling) {
      EXPECT_EQ(readFile(destination), "// npm's\n");
    }
  }
}

TEST(CommandShimInstall, ReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  writeFile(dir / "local", "a file where a folder should be\n");
  std::string result = CommandShim::install(dir / "local/bin/brell-osk", "/A/Brell_osk.app");
  // rfind with position 0 matches at the very start or not at all, so this tests the beginning of
  // the text and leaves the system's wording open.
  EXPECT_EQ(result.rfind("failed: ", 0), 0u) << result;
  EXPECT_EQ(readFile(dir / "local"), "a file where a folder should be\n");
}

// A terminal command that works is never swapped for one that cannot, and no command names a relative bundle.
TEST(CommandShimInstall, NeverReplacesAWorkingShimWithOneThatCannotWork) {
  TempDir dir;
  // The runtime is made executable because the shim itself tests node with -x; that file is what
  // makes a bundle count as working here.
  auto bundleWithNode = [&](const std::string& name) {
    fs::path app = dir / name;
    writeFile(app / "Contents/Resources/node/bin/node", "#!/bin/sh\n", 0755);
    return app.string();
  };
  const std::string working =
      bundleWithNode("it's Brell_osk.app");  // a quote in the path, quoted in the shim
  const std::string moved = bundleWithNode("Moved.app");
  struct Case {
    const char* name;
    std::string appPath;
    std::string result;  // "written", or the start of the refusal
  } cases[] = {
      {"bundle without its runtime", (dir / "Empty.app").string(), "kept: "},
      {"bare executable's folder", (dir / "bin").string(), "kept: "},
      {"empty path", "", "failed: "},
      {"relative path", "Apps/Brell_osk.app", "failed: "},
      {"another working bundle", moved, "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path at = dir / "brell-osk";
    // Each case starts from a fresh shim for the working bundle. In the first round there is
    // nothing to remove, which fs::remove accepts.
    fs::remove(at);
    ASSERT_EQ(CommandShim::install(at, working), "written");
    std::string result = CommandShim::install(at, c.appPath);
    EXPECT_EQ(result.rfind(c.result, 0), 0u) << result;
    // After a refusal the file must still hold the working bundle's script in full; a matching
    // answer alone would not show that.
    EXPECT_EQ(readFile(at), CommandShim::script(c.result == "written" ? c.appPath : working));
  }
  // Where nothing is yet, a relative path is refused all the same.
  EXPECT_EQ(CommandShim::install(dir / "fresh", "").rfind("failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}
