#pragma once
// Whether the web-process sandbox of WebKitGTK can run here, and the folders its launcher leaves behind.
//
// WebKit starts its web processes and its D-Bus proxy through bubblewrap (/usr/bin/bwrap). When bwrap cannot
// make its namespaces (unprivileged user namespaces refused: Ubuntu 23.10 and later without an AppArmor
// profile, hardened kernels, containers) or cannot write its info file (a full disk), WebKit calls g_error
// and the whole app aborts before its window shows, seen with WebKitGTK 2.50. So the app runs bwrap once
// itself, the way WebKit will, before it turns the sandbox on.
//
// The launcher keeps a folder per sandboxed process, "webkit-PID-N" (PID: the app's process) under
// "<runtime folder>/.flatpak", and never removes it. Other WebKitGTK programs of the same user write there
// too, so the app removes only the folders of its own runs, which it records in a folder of its own.
//
// Blocking calls for the main thread at start-up (the probe waits at most its limit); the rest are functions
// of their arguments and the file system.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

// The bwrap that WebKitGTK runs: this path, never one found in PATH.
inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr std::chrono::milliseconds kBubblewrapProbeLimit{3000};

// The arguments of the probe's run, after the program: the namespaces and mounts that WebKit's launcher asks
// for, the info file on standard output, and bwrap's own "--version" as the program inside.
std::vector<std::string> bubblewrapProbeArguments(const std::filesystem::path& bwrap);

// Why bwrap cannot set up a sandbox here, or nothing when it can. Runs `bwrap` once with the arguments above
// and writes its info file into `scratch` (made when missing), where the launcher writes its own. A run that
// has not ended within `limit` is killed; nothing the run starts outlives it or the app.
std::optional<std::string> bubblewrapFailure(const std::filesystem::path& bwrap,
                                             const std::filesystem::path& scratch,
                                             std::chrono::milliseconds limit = kBubblewrapProbeLimit);

// The app-log line for running without the sandbox because of `failure`: what went wrong and how to give the
// sandbox back.
std::string sandboxOffLogLine(const std::string& failure);

// Notes in `records` that process `pid` (this app) runs with the sandbox; false when it cannot be written.
bool recordSandboxRun(const std::filesystem::path& records, pid_t pid);

// Removes the launcher's folders under `launcherFolder` of the recorded runs that have ended, and their
// records. A run whose process still exists keeps its folders and its record; the record of `self` is an
// earlier run whose number this process now has. Only folders named "webkit-PID-N" go, and symbolic links
// are never followed. Returns the removed folders.
std::vector<std::filesystem::path> removeEndedSandboxFolders(const std::filesystem::path& launcherFolder,
                                                             const std::filesystem::path& records,
                                                             pid_t self);

}  // namespace platform::gtk
