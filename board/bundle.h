#pragma once
// Places inside the running app bundle, its version and identifier, and the log folder.
//
// The bundle is found from the running executable's real path: an executable at
// `X.app/Contents/MacOS/<name>` belongs to the bundle `X.app`, whose resources are `Contents/Resources` and
// whose information property list is `Contents/Info.plist`. An executable outside that layout is a bare
// executable: its own folder serves as bundle and resource folder, and it has no property list (version
// "dev").
//
// When the executable's own path cannot be read (no /proc), there is no bundle: `bundlePath`, `resources` and
// the paths inside them are empty, never relative to the working folder, and `missing` says why.
//
// Nothing is cached: every call computes its answer afresh. All calls may be made from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace Bundle_ {

std::filesystem::path bundlePath();
// Why the app cannot run from where it is, or nothing when it can: the executable's path cannot be read, or
// the resource folder lacks the Node.js runtime or the board server.
std::optional<std::string> missing();
std::filesystem::path resources();
std::filesystem::path node();    // resources/node/bin/node
std::filesystem::path server();  // resources/brell-osk/board/packages/board/server.mjs
std::filesystem::path cli();     // resources/brell-osk/index.mjs
// CFBundleShortVersionString exactly as stored, or "dev".
std::string version();
// CFBundleIdentifier, when the property list holds one as a string.
std::optional<std::string> identifier();
// The log folder, $XDG_STATE_HOME/Brell_osk (by default ~/.local/state/Brell_osk); created (with its parents)
// at each call when it can be; errors are ignored.
std::filesystem::path logDir();
// The log folder as texts for the user name it: "~/" and the rest when it lies in the home folder, else the
// whole path. Creates nothing.
std::string logDirText();
// Where the logs go when the log folder cannot be written (read-only, a file in its place, a full disk):
// Brell_osk in the runtime folder, private to the user; created (0700) at each call when it can be.
std::filesystem::path fallbackLogDir();
// Any folder or file as the user names it: "~/" and the rest inside the home folder, else the whole path.
std::string folderText(const std::filesystem::path& path);
// The board server's data folder (its working folder): "Brell OSK" in the user's data folder. Creates
// nothing.
std::filesystem::path dataDir();
// The file whose lock makes this app the one running for its data folder: in the runtime folder, not among
// the logs, so that a log folder that cannot be written does not let a second app start beside the first.
// Named after the data folder, so that apps of different data folders (different homes) do not meet.
std::filesystem::path instanceLock();

// The bundle that an executable at `executable` belongs to (the rule above).
std::filesystem::path bundlePathFor(const std::filesystem::path& executable);
// A string value of the property list at `plist`, or nothing (no file, not a property list, no such key, not
// a string).
std::optional<std::string> infoString(const std::filesystem::path& plist, const std::string& key);

// Test seam: make the calls above answer for the bundle at `path` instead of the running executable's (an
// empty path: as when the executable's path cannot be read). Reset with nothing.
void overrideBundlePath(std::optional<std::filesystem::path> path);

}  // namespace Bundle_
