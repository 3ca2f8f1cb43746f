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

// The real path of the running executable (symbolic links resolved), or an empty path when it cannot be read.
std::filesystem::path executablePath();

}  // namespace platform
