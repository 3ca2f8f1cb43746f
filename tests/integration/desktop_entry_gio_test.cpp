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
