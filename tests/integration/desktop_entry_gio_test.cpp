// The launcher entry as the desktop reads it: GLib's GDesktopAppInfo loads the written entry and launches the
// bundle's executable at exactly its path, whatever characters the path holds.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <string>

#include "shim/desktop_entry.h"
#include "tests/support/test_env.h"

using namespace testing_support;

TEST(DesktopEntryGio, GLibLoadsTheEntryAndStartsTheBundleAtItsExactPath) {
  const char* folders[] = {
      "plain", "100% done", "50%%", "%u %F %%", "a b $HOME \"q\" `c` it's \\x",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    TempDir dir("brell-entry");
    auto app = dir.path() / folder / "Brell_osk.app";
    auto started = dir.path() / "started";
    // The executable records the path it was started as.
    writeFile(app / "Contents/MacOS/Brell_osk",
              "#!/bin/sh\nprintf '%s' \"$0\" > '" + started.string() + "'\n", 0755);
    auto text = DesktopEntry::text(app.string(), "com.brellosk.Brell_osk");
    ASSERT_TRUE(text.has_value());
    auto entry = dir.path() / "com.brellosk.Brell_osk.desktop";
    writeFile(entry, *text);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << *text;
    GError* error = nullptr;
    bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    for (int i = 0; i < 200 && readFile(started).empty(); ++i) g_usleep(25000);
    EXPECT_EQ(readFile(started), (app / "Contents/MacOS/Brell_osk").string());
  }
}

// File managers ask GIO which applications take folders: once the app has written its entry, GIO names it,
// because the applications folder's MIME cache was refreshed.
TEST(DesktopEntryGio, OnceTheEntryIsWrittenGioListsTheAppForFolders) {
  if (!std::filesystem::exists("/usr/bin/update-desktop-database"))
    GTEST_SKIP() << "update-desktop-database (desktop-file-utils) is not installed";
  ScopedHome home;
  // Only this test's folders: no other application on the machine takes part.
  TempDir system("brell-system-data");
  ScopedEnv dataDirs("XDG_DATA_DIRS", system.path().string());
  ScopedEnv configDirs("XDG_CONFIG_DIRS", system.path().string());
  auto gio = [] { return run("/usr/bin/gio", {"mime", "inode/directory"}).out; };
  EXPECT_EQ(gio().find("com.brellosk.Brell_osk.desktop"), std::string::npos) << gio();

  auto written = run(bundleDir() / "Contents/MacOS/Brell_osk", {"--write-desktop-entry"});
  ASSERT_EQ(written.out, "written\n") << written.err;
  auto cache = readFile(home.path() / ".local/share/applications/mimeinfo.cache");
  EXPECT_NE(cache.find("inode/directory=com.brellosk.Brell_osk.desktop;"), std::string::npos) << cache;
  auto listed = gio();
  EXPECT_NE(listed.find("Registered applications:\n\tcom.brellosk.Brell_osk.desktop"), std::string::npos)
      << listed;

  // A cache that lost the entry (another program rewrote it) is refreshed at the next write too.
  writeFile(home.path() / ".local/share/applications/mimeinfo.cache", "[MIME Cache]\n");
  EXPECT_EQ(run(bundleDir() / "Contents/MacOS/Brell_osk", {"--write-desktop-entry"}).out, "unchanged\n");
  EXPECT_NE(readFile(home.path() / ".local/share/applications/mimeinfo.cache").find("com.brellosk.Brell_osk"),
            std::string::npos);
}

// Where no folder default is configured, GIO would take the app's entry (the user's own applications come
// first) as the folder handler; the handler that opened folders before stays the one, and the app is still
// offered. A default the user chose is left as it is, whichever program it names.
TEST(DesktopEntryGio, TheDesktopsFolderHandlerStaysTheOneThatOpensFolders) {
  if (!std::filesystem::exists("/usr/bin/update-desktop-database"))
    GTEST_SKIP() << "update-desktop-database (desktop-file-utils) is not installed";
  struct Case {
    const char* name;
    const char* mimeapps;  // the user's ~/.config/mimeapps.list before the entry is written, or nullptr
    const char* opener;    // the folder handler afterwards
    bool listUnchanged;
  };
  const Case cases[] = {
      {"no default configured", nullptr, "files.desktop", false},
      {"the user chose the app", "[Default Applications]\ninode/directory=com.brellosk.Brell_osk.desktop;\n",
       "com.brellosk.Brell_osk.desktop", true},
      {"the user chose another program", "[Default Applications]\ninode/directory=other-files.desktop;\n",
       "other-files.desktop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    TempDir system("brell-system-data");
    ScopedEnv dataDirs("XDG_DATA_DIRS", system.path().string());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", system.path().string());
    // The desktop's file managers: one in the system's applications folder, with its MIME cache.
    for (const char* id : {"files", "other-files"}) {
      writeFile(system.path() / "applications" / (std::string(id) + ".desktop"),
                std::string("[Desktop Entry]\nType=Application\nName=") + id +
                    "\nExec=/bin/true %U\nMimeType=inode/directory;\n");
    }
    ASSERT_EQ(run("/usr/bin/update-desktop-database", {(system.path() / "applications").string()}).status, 0);
    auto mimeapps = home.path() / ".config/mimeapps.list";
    if (c.mimeapps) writeFile(mimeapps, c.mimeapps);
    auto gio = [] { return run("/usr/bin/gio", {"mime", "inode/directory"}).out; };

    ASSERT_EQ(run(bundleDir() / "Contents/MacOS/Brell_osk", {"--write-desktop-entry"}).out, "written\n");
    auto listed = gio();
    EXPECT_NE(listed.find(std::string("Default application for “inode/directory”: ") + c.opener + "\n"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("\tcom.brellosk.Brell_osk.desktop\n"), std::string::npos) << listed;
    if (c.listUnchanged) {
      EXPECT_EQ(readFile(mimeapps), c.mimeapps);
    }
    // A second start finds the handler kept and writes nothing.
    auto before = readFile(mimeapps);
    EXPECT_EQ(run(bundleDir() / "Contents/MacOS/Brell_osk", {"--write-desktop-entry"}).out, "unchanged\n");
    EXPECT_EQ(readFile(mimeapps), before);
  }
}
