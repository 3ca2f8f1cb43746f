/*
 * Checks the launcher entry and icon that let a desktop start the app: the entry's text with its
 * escaping, the identifier that names both files, and the install that writes them below the home
 * folder. install() answers with a text that begins with written, unchanged, kept or failed. Its
 * targets depend on HOME, so each install test creates its ScopedHome first, and the bundle lives
 * in a separate TempDir.
 */
#include "shim/desktop_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::ScopedHome;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Returns the whole line with its key, or an empty string when the key is absent. The newline in
// front keeps "Exec" from matching inside "TryExec"; it also means that a key on the very first
// line is not found. A last line without a newline is returned up to the end of the text.
std::string line(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

// A bundle at `app` with the icon the build puts in every bundle.
fs::path makeBundle(const fs::path& app) {
  fs::create_directories(app / "Contents/Resources");
  // Contents/MacOS is not created, so the installs in these tests work without an executable in
  // the bundle.
  fs::copy_file(testing_support::sourceDir() / "resources/brell_osk.svg",
                app / "Contents/Resources/brell_osk.svg");
  return app;
}

}  // namespace

// Exec goes through two layers, quoting for the command line and then escaping for the file, while
// TryExec has just the second. A backslash in the path therefore becomes four in Exec and two in
// TryExec, and "$" becomes \\$ in Exec but stays bare in TryExec. "%" is doubled in Exec alone.
TEST(DesktopEntryText, QuotesTheExecutableForTheLauncher) {
  struct Case {
    std::string app;
    std::string exec;     // the Exec line as written in the file
    std::string tryExec;  // the TryExec line
  };
  const std::vector<Case> cases = {
      {"/opt/Brell_osk.app", R"(Exec="/opt/Brell_osk.app/Contents/MacOS/Brell_osk" %F)",
       "TryExec=/opt/Brell_osk.app/Contents/MacOS/Brell_osk"},
      // A space stays inside the quotes; "$", '"' and '`' get one backslash, which the file doubles.
      {"/home/a b/$x \"q\" `c`.app",
       R"(Exec="/home/a b/\\$x \\"q\\" \\`c\\`.app/Contents/MacOS/Brell_osk" %F)",
       "TryExec=/home/a b/$x \"q\" `c`.app/Contents/MacOS/Brell_osk"},
      // "%" starts a field code: doubled. A backslash is escaped for the argument and again for the file.
      {"/h/100%/a\\b.app", R"(Exec=env "/h/100%%/a\\\\b.app/Contents/MacOS/Brell_osk" %F)",
       R"(TryExec=/h/100%/a\\b.app/Contents/MacOS/Brell_osk)"},
      {"/h/it's.app", R"(Exec="/h/it's.app/Contents/MacOS/Brell_osk" %F)",
       "TryExec=/h/it's.app/Contents/MacOS/Brell_osk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    auto text = DesktopEntry::text(c.app, "com.brellosk.Brell_osk");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(line(*text, "Exec"), c.exec);
    EXPECT_EQ(line(*text, "TryExec"), c.tryExec);
    EXPECT_EQ(line(*text, "Icon"), "Icon=com.brellosk.Brell_osk");
    // File managers offer the app for folders.
    EXPECT_EQ(line(*text, "MimeType"), "MimeType=inode/directory;");
    EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text->find(DesktopEntry::marker), std::string::npos);
  }
  // What cannot be written on one line, or is not text, is refused.
  for (std::string bad : {"/h/a\nb.app", "/h/a\rb.app", "/h/\xff.app"}) {
    EXPECT_FALSE(DesktopEntry::text(bad, "com.brellosk.Brell_osk").has_value()) << bad;
  }
}

// The identifier becomes a file name, so one with a slash must not get through: "../../evil.x"
// would lead out of the folder. An empty part, a part that starts with a digit and a name without
// a dot are refused too. As for length, 250 + 6 = 256 characters fall back and 250 + 4 = 254 pass.
TEST(DesktopEntryText, OnlyAValidIdentifierNamesTheFiles) {
  const std::string fallback(DesktopEntry::defaultIdentifier);
  // The length 6 in the last case keeps what follows the NUL character; without it the string
  // would end early as "a.b".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"org.example.Board_2-x", "org.example.Board_2-x"},
      {std::nullopt, fallback},
      {"", fallback},
      {"single", fallback},
      {"a..b", fallback},
      {"a.b.", fallback},
      {"../../evil.x", fallback},
      {"a.b/c", fallback},
      {"a.1b", fallback},
      {std::string(250, 'a') + ".bcdef", fallback},
      {std::string(250, 'a') + ".bcd", std::string(250, 'a') + ".bcd"},
      {".a.b", fallback},
      {std::string("a.b\0.c", 6), fallback},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(DesktopEntry::identifierOr(given), expected) << given.value_or("(none)");
  }
}

TEST(DesktopEntryInstall, WritesFollowsTheBundleAndFindsItUnchanged) {
  ScopedHome home;
  TempDir apps;
  auto first = makeBundle(apps / "Brell_osk.app").string();
  auto entry = home.path() / ".local/share/applications/org.example.Board.desktop";
  auto icon = home.path() / ".local/share/icons/hicolor/scalable/apps/org.example.Board.svg";

  EXPECT_EQ(DesktopEntry::install(first, "org.example.Board"), "written");
  EXPECT_EQ(readFile(entry), DesktopEntry::text(first, "org.example.Board"));
  EXPECT_EQ(readFile(icon), readFile(testing_support::sourceDir() / "resources/brell_osk.svg"));
  EXPECT_EQ(DesktopEntry::install(first, "org.example.Board"), "unchanged");

  // The bundle moved: the entry follows it.
  auto moved = apps / "elsewhere/Brell_osk.app";
  // fs::rename does not create folders, so the new parent has to exist first.
  fs::create_directories(moved.parent_path());
  fs::rename(first, moved);
  // The text depends on the bundle's path, so a move alone makes the installed entry out of date,
  // although the icon is the same.
  EXPECT_EQ(DesktopEntry::install(moved.string(), "org.example.Board"), "written");
  EXPECT_NE(readFile(entry).find("elsewhere/Brell_osk.app/Contents/MacOS/Brell_osk"), std::string::npos);
  EXPECT_EQ(testing_support::namesIn(entry.parent_path()), (std::vector<std::string>{entry.filename()}))
      << "no temporary file left";
}

// A foreign file at either target is enough for a refusal, and the answer names the file that
// stood in the way. The kept file is compared before and after, since the answer alone would not
// show that it was left alone.
TEST(DesktopEntryInstall, KeepsWhatIsNotItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& icon)> place;
    bool entryKept;  // else the icon is the file kept
  };
  const std::vector<Case> cases = {
      {"another app's entry",
       [](const fs::path& e, const fs::path&) { writeFile(e, "[Desktop Entry]\nName=Mine\n"); }, true},
      {"a link",
       [](const fs::path& e, const fs::path&) {
         fs::create_directories(e.parent_path());
         fs::create_symlink("/usr/share/applications/x.desktop", e);
       },
       true},
      {"a folder", [](const fs::path& e, const fs::path&) { fs::create_directories(e); }, true},
      {"the user's own icon", [](const fs::path&, const fs::path& i) { writeFile(i, "<svg/>"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir apps;
    auto app = makeBundle(apps / "Brell_osk.app").string();
    // Both paths are asked for after ScopedHome has taken effect; earlier they would point into
    // the real home folder.
    auto entry = DesktopEntry::entryPath("org.example.Board");
    auto icon = DesktopEntry::iconPath("org.example.Board");
    c.place(entry, icon);
    auto kept = c.entryKept ? entry : icon;
    auto snapshot = [&] {
      // The link is tested first because is_directory and a read would follow it to its target,
      // which need not exist.
      if (fs::is_symlink(kept)) return "link to " + fs::read_symlink(kept).string();
      return fs::is_directory(kept) ? std::string("a folder") : readFile(kept);
    };
    auto before = snapshot();
    auto result = DesktopEntry::install(app, "org.example.Board");
    EXPECT_EQ(result.rfind("kept: " + kept.string(), 0), 0u) << result;
    EXPECT_EQ(snapshot(), before);
  }
}

// The bundle folder is never created, so there is no icon to copy. The entry must be absent
// afterwards as well: a failed install leaves no entry behind that names an icon nobody installed.
TEST(DesktopEntryInstall, FailsWithoutTheBundlesIcon) {
  ScopedHome home;
  TempDir apps;
  auto result = DesktopEntry::install((apps / "Bare.app").string(), "org.example.Board");
  EXPECT_EQ(result.rfind("failed: ", 0), 0u) << result;
  EXPECT_FALSE(fs::exists(DesktopEntry::entryPath("org.example.Board")));
}
