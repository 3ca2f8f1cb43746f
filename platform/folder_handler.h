#pragma once
// The desktop's handler of folders. The app's launcher entry names the folder type, so that file managers
// offer "Open With Brell_osk"; the desktop's own folder handler stays the one that opens folders.

#include <string>

namespace platform {

// Where no folder default is configured, GIO (and so `gio open`, xdg-open under GNOME and file managers)
// takes the first entry that names the folder type, and entries in the user's own applications folder come
// first: the app's entry would become the folder handler. When GIO names the entry `ownDesktopId` as the
// folder handler, the handler it lists next is put first among the user's added associations (what choosing
// it in "Open With" does), so that folders keep opening where they opened before. A default the user
// configured is never changed. Returns a sentence for the log when it acted or failed, else an empty string.
// Any thread.
std::string keepFolderHandler(const std::string& ownDesktopId);

}  // namespace platform
