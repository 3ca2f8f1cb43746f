#pragma once
// The launcher entry: a desktop entry in the XDG data home's "applications" folder and the app's icon in its
// "icons/hicolor/scalable/apps" folder, both named after the application identifier.
//
// Each file is written as an own file (shim/own_file.h, with `marker`). Nothing here throws or keeps state;
// any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace DesktopEntry {

// In both files: the entry's comment line and the icon's XML comment.
inline constexpr std::string_view marker = "Written by Brell_osk.app";
// Used when the bundle names no identifier, or one that cannot name a file.
inline constexpr std::string_view defaultIdentifier = "com.brellosk.Brell_osk";

// `identifier` when it is a valid application identifier (platform::validApplicationId), else
// `defaultIdentifier`.
std::string identifierOr(const std::optional<std::string>& identifier);

// ~/.local/share/applications/<id>.desktop and ~/.local/share/icons/hicolor/scalable/apps/<id>.svg (the XDG
// data home).
std::filesystem::path entryPath(const std::string& identifier);
std::filesystem::path iconPath(const std::string& identifier);

// The entry's text for the app bundle at `appPath`, or nothing when the path cannot stand in a desktop entry
// (a line break or a character that is not UTF-8).
std::optional<std::string> text(const std::string& appPath, const std::string& identifier);

// Writes the entry for the bundle at `appPath` and its icon (the bundle's Resources/brell_osk.svg) at the
// places above. Returns OwnFile::written (either file changed), OwnFile::unchanged, or the "kept: " or
// "failed: " sentence of the first file that was not written.
std::string install(const std::string& appPath, const std::optional<std::string>& identifier);
std::string install();  // for the running app bundle

// GIO offers the app for folders only once the applications folder's MIME cache (mimeinfo.cache) names the
// entry. When the entry changed, or the cache does not name it yet, runs `update-desktop-database` on that
// folder, where the program exists (PATH, else /usr/bin), for at most 10 s. Returns a sentence for the log:
// "MIME cache refreshed", "MIME cache unchanged", or why it was not refreshed. Then keeps the desktop's
// folder handler the handler of folders (platform::keepFolderHandler), adding its sentence where it acted.
std::string refreshMimeCache(const std::string& identifier, bool entryChanged);

}  // namespace DesktopEntry
