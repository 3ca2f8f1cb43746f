#pragma once
// Starting a child on GSubprocess from SpawnOptions: what the process handle and the run for output share.
// Private to platform/gtk.

#include <gio/gio.h>
#include <sys/types.h>

#include <system_error>

#include "platform/process.h"

namespace platform::gtk {

struct Spawned {
  GSubprocess* process = nullptr;  // owned
  pid_t pid = -1;
};

// Starts the child; on failure returns no process and sets `error` to the errno-style error.
Spawned spawnSubprocess(const SpawnOptions& options, std::error_code& error);

// The exit code, or the number of the signal that ended the child.
int statusOf(GSubprocess* process);

}  // namespace platform::gtk
