#pragma once
// The terminal command `brell-osk`: a small /bin/sh script that runs the bundled CLI with the bundled
// Node.js.
//
// `install` writes the script as an own file (shim/own_file.h, markers `marker` and `legacyMarker`), and
// never swaps a shim that runs an app for one that cannot. It never throws, keeps no state, and may be called
// from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace CommandShim {

inline constexpr std::string_view marker = "# brell-osk: written by Brell_osk.app";
inline constexpr std::string_view legacyMarker = "# brell-osk: written by Brell OSK.app";

// ~/.local/bin/brell-osk
std::filesystem::path target();

// The script text for the app bundle at `appPath`.
std::string script(const std::string& appPath);

// Writes the script for `appPath` at `at`. Returns OwnFile::written, OwnFile::unchanged, or a sentence
// beginning "kept: " or "failed: ".
std::string install(const std::filesystem::path& at, const std::string& appPath);
std::string install(const std::filesystem::path& at);  // the running app bundle
std::string install();                                 // at `target()`, for the running app bundle

}  // namespace CommandShim
