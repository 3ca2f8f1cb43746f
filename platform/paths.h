#pragma once
// Well-known folders of the desktop platform. Implemented by the platform backend (GLib on Linux).
// Every call computes its answer afresh; all may be called from any thread.

#include <filesystem>

namespace platform {

// The user's home folder as the platform reports it (on Linux: g_get_home_dir, which honours HOME).
std::filesystem::path homeDirectory();

// Where an application keeps its data (the macOS application-support folder; the XDG data home on Linux).
std::filesystem::path userDataDirectory();

// Where an application keeps its settings (the XDG config home on Linux).
std::filesystem::path userConfigDirectory();

// Where an application keeps its logs and other state worth keeping but not worth backing up (the XDG state
// home on Linux: $XDG_STATE_HOME when it is an absolute path, else ~/.local/state).
std::filesystem::path userStateDirectory();

// Where an application keeps files that live only while the user is logged in ($XDG_RUNTIME_DIR when it is
// an absolute path, else the XDG cache home, as GLib falls back).
std::filesystem::path userRuntimeDirectory();

// The real path of the running executable (symbolic links resolved), or an empty path when it cannot be read.
std::filesystem::path executablePath();

}  // namespace platform
