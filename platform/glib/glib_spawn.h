#pragma once
// Starting a child on GSubprocess from SpawnOptions: what the process handle and the run for output share.
// Private to the backend.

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

// What the kernel gives (spawn_linux.cpp):
// In the child, between fork and exec: `signal` arrives when the parent ends, and a child whose `parent` has
// ended already exits at once. Async-signal-safe.
void dieWithParent(int signal, pid_t parent);
// A descriptor that turns readable when the child `pid` ends (the caller closes it), or -1 where the kernel
// gives none.
int openProcessDescriptor(pid_t pid);

}  // namespace platform::gtk
