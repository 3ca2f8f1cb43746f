/*
 * Checks how the app locates its bundle, reads the version from Info.plist and picks its log
 * folder. bundlePathFor turns an executable's path into a bundle path, and the lookups inside the
 * bundle start from that path, which the tests replace through overrideBundlePath. The override
 * outlasts a single call, so BundleOverride sets it for one scope and clears it at the end. The
 * log folder depends on HOME and XDG_STATE_HOME instead, which ScopedHome and ScopedEnv set for a
 * test.
 */
#include "board/bundle.h"

#include <gtest/gtest.h>

#include "board/home.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// Clears the override at the end of its scope rather than putting back an earlier one, so two of
// these must not overlap: the end of the inner one would drop the outer one's path too.
struct BundleOverride {
  explicit BundleOverride(const fs::path& p) { Bundle_::overrideBundlePath(p); }
  ~BundleOverride() { Bundle_::overrideBundlePath(std::nullopt); }
};

}  // namespace

// Both folder names have to be there, MacOS directly inside Contents, for the path to be cut back
// to the bundle. In the other cases the result is the folder the executable is in:
// /x/MacOS/Brell_osk gives /x/MacOS, not /x.
TEST(Bundle, FindsTheBundleFromTheExecutablePath) {
  struct Case {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/Brell_osk.app/Contents/MacOS/Brell_osk", "/Applications/Brell_osk.app"},
      {"/opt/My App.app/Contents/MacOS/Brell_osk", "/opt/My App.app"},
      {"/usr/local/bin/Brell_osk", "/usr/local/bin"},
      {"/x/Contents/Other/Brell_osk", "/x/Contents/Other"},
      {"/x/MacOS/Brell_osk", "/x/MacOS"},
      {"/Contents/MacOS/Brell_osk", "/Contents/MacOS"},  // no bundle folder above Contents
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(Bundle_::bundlePathFor(c.executable), fs::path(c.bundle));
  }
}

// Just the Resources folder is created, so node(), server() and cli() give their paths without the
// files being there.
TEST(Bundle, PathsKeepTheirComponents) {
  TempDir dir;
  fs::path app = dir / "Brell_osk.app";
  fs::create_directories(app / "Contents/Resources");
  BundleOverride use(app);
  EXPECT_EQ(Bundle_::resources(), app / "Contents/Resources");
  EXPECT_EQ(Bundle_::node(), app / "Contents/Resources/node/bin/node");
  EXPECT_EQ(Bundle_::server(), app / "Contents/Resources/brell-osk/board/packages/board/server.mjs");
  EXPECT_EQ(Bundle_::cli(), app / "Contents/Resources/brell-osk/index.mjs");
}

// A stored string comes back with its spaces, and whatever gives no string ends as "dev". The
// expected version changes from case to case within one process, so version() has to follow the
// current override and must not keep its first result.
TEST(Bundle, ReadsTheVersionExactlyOrFallsBackToDev) {
  struct Case {
    const char* name;
    std::string plistText;  // empty: no Info.plist at all
    std::string version;
  } cases[] = {
      {"plain", plist("<key>CFBundleShortVersionString</key><string>1.4.2</string>"), "1.4.2"},
      {"kept as stored", plist("<key>CFBundleShortVersionString</key><string> 2.0.0-beta.1 </string>"),
       " 2.0.0-beta.1 "},
      {"missing key", plist("<key>CFBundleIdentifier</key><string>x.y</string>"), "dev"},
      {"not a string", plist("<key>CFBundleShortVersionString</key><integer>3</integer>"), "dev"},
      {"not a property list", "this is not xml", "dev"},
      {"no Info.plist", "", "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path app = dir / "Brell_osk.app";
    fs::create_directories(app / "Contents/MacOS");
    if (!c.plistText.empty()) writeFile(app / "Contents/Info.plist", c.plistText);
    BundleOverride use(app);
    EXPECT_EQ(Bundle_::version(), c.version);
  }
}

TEST(Bundle, BareExecutableUsesItsOwnFolder) {
  TempDir dir;
  BundleOverride use(dir.path());
  EXPECT_EQ(Bundle_::resources(), dir.path());
  EXPECT_EQ(Bundle_::version(), "dev");
  EXPECT_FALSE(Bundle_::identifier().has_value());
}

TEST(Bundle, WithoutTheExecutablesPathNoPathIsRelative) {
  // The braces matter: with parentheses this line would declare a function and override nothing.
  // An empty path is also not the same as std::nullopt, which would remove the override.
  BundleOverride use{fs::path()};  // as when /proc cannot be read
  for (const auto& path :
       {Bundle_::bundlePath(), Bundle_::resources(), Bundle_::node(), Bundle_::server(), Bundle_::cli()}) {
    EXPECT_TRUE(path.empty()) << path;
  }
  // Empty results matter because a relative "Contents/Resources" would be looked up in whatever
  // folder the process happens to run in.
  EXPECT_EQ(Bundle_::missing(),
            "Brell_osk cannot read its own executable's path, so it cannot find its bundle");
}

// The Contents folder decides. The first bundle has it but no Resources, node or server, and still
// counts as a bundle; the second path has none and gets the text that tells the user how to start
// the app.
TEST(Bundle, MissingOnlyOutsideABundle) {
  TempDir dir;
  fs::path app = dir / "Brell_osk.app";
  fs::create_directories(app / "Contents/MacOS");
  {
    BundleOverride use(app);
    EXPECT_FALSE(Bundle_::missing().has_value()) << "an incomplete bundle is the board's failure to report";
  }
  BundleOverride use(dir / "bin");
  EXPECT_EQ(Bundle_::missing(),
            "Brell_osk is not inside its app bundle (" + (dir / "bin").string() +
                " has no Contents folder); start it as Brell_osk.app/Contents/MacOS/Brell_osk");
}

TEST(Bundle, LogFolderIsMadeAgainAtEachAccess) {
  testing_support::ScopedHome home;
  fs::path expected = home.path() / ".local/state/Brell_osk";
  EXPECT_EQ(Bundle_::logDir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // Takes away the parent folder as well, so the next call has to create more than the last
  // component.
  fs::remove_all(home.path() / ".local/state");
  Bundle_::logDir();
  EXPECT_TRUE(fs::is_directory(expected));

  // With a plain file in the way the folder cannot be made; logDir() neither throws nor removes
  // the file.
  fs::remove_all(expected);
  writeFile(expected, "a plain file\n");
  EXPECT_EQ(Bundle_::logDir(), expected);  // the path all the same; writers meet the failure
  EXPECT_TRUE(fs::is_regular_file(expected));
}

// An unset, empty or relative XDG_STATE_HOME leads to the default below the home folder. The text
// shortens the home folder to "~", and a folder outside it is written in full.
TEST(Bundle, LogFolderFollowsAnAbsoluteXdgStateHome) {
  testing_support::ScopedHome home;
  struct Case {
    std::optional<std::string> stateHome;
    fs::path folder;   // relative to the home folder when not absolute
    std::string text;  // as failure texts name it
  };
  TempDir elsewhere;
  const std::vector<Case> cases = {
      {std::nullopt, ".local/state/Brell_osk", "~/.local/state/Brell_osk"},
      {"", ".local/state/Brell_osk", "~/.local/state/Brell_osk"},
      {"relative/state", ".local/state/Brell_osk", "~/.local/state/Brell_osk"},
      {(home.path() / "st").string(), "st/Brell_osk", "~/st/Brell_osk"},
      {elsewhere.path().string(), elsewhere.path() / "Brell_osk", (elsewhere.path() / "Brell_osk").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stateHome.value_or("(unset)"));
    testing_support::ScopedEnv state("XDG_STATE_HOME", c.stateHome);
    EXPECT_EQ(Bundle_::logDirText(), c.text);
    // Joining an absolute path replaces the left side, so the case outside the home folder is
    // compared with its own path and the others with one below home.
    EXPECT_EQ(Bundle_::logDir(), home.path() / c.folder);
    EXPECT_TRUE(fs::is_directory(home.path() / c.folder));
  }
  EXPECT_FALSE(fs::exists(home.path() / "Library")) << "nothing in the macOS place";
}

TEST(Bundle, HomeFollowsHOME) {
  testing_support::ScopedHome home;
  EXPECT_EQ(Home::url(), home.path());
}
