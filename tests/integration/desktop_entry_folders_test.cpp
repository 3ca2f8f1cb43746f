// The launcher entry offers the app for folders, and GIO (what GNOME's file manager and GTK's "Open With"
// ask) keeps the desktop's file manager as the default for them. Run against `gio mime` in a desktop of the
// test's own: a system folder with a file manager, and the entry as the app writes it in the user's folder.

#include <gtest/gtest.h>

#include <cstdlib>

#include "shim/desktop_entry.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// What `gio mime inode/directory` answers with only the test's folders (and the system's MIME database).
std::string gioFolders(const TempDir& root) {
  auto out = root / "gio.txt";
  std::string command = "env -i PATH=/usr/bin:/bin HOME='" + (root / "home").string() + "' XDG_DATA_DIRS='" +
                        (root / "system").string() + ":/usr/share' XDG_CONFIG_DIRS='" +
                        (root / "etc").string() + "' gio mime inode/directory >'" + out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << readFile(out);
  return readFile(out);
}

TEST(DesktopEntryFolders, OffersTheAppForFoldersAndLeavesTheFileManagerTheDefault) {
  TempDir root{"brell-gio"};
  writeFile(root / "system/applications/files.desktop",
            "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\nMimeType=inode/directory;\n");
  writeFile(root / "system/applications/mimeinfo.cache", "[MIME Cache]\ninode/directory=files.desktop;\n");
  auto apps = root / "home/.local/share/applications";
  auto entry = DesktopEntry::text(bundleDir().string(), "com.brellosk.Brell_osk");
  ASSERT_TRUE(entry);
  writeFile(apps / "com.brellosk.Brell_osk.desktop", *entry);

  // The first line names the default ("Default application for …: files.desktop").
  // As the app leaves it: nothing names it a handler of folders but the entry itself.
  auto answer = gioFolders(root);
  EXPECT_NE(answer.find(": files.desktop\nRegistered applications:"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(root / "home/.config/mimeapps.list"));
  EXPECT_FALSE(fs::exists(apps / "mimeinfo.cache"));

  // Once the user's folder is indexed (update-desktop-database), "Open With" lists the app, and the
  // desktop's default stays.
  writeFile(apps / "mimeinfo.cache", "[MIME Cache]\ninode/directory=com.brellosk.Brell_osk.desktop;\n");
  writeFile(root / "etc/mimeapps.list", "[Default Applications]\ninode/directory=files.desktop;\n");
  answer = gioFolders(root);
  EXPECT_NE(answer.find(": files.desktop\nRegistered applications:"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\tcom.brellosk.Brell_osk.desktop\n"), std::string::npos) << answer;
}

}  // namespace
}  // namespace testing_support
