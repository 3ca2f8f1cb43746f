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
