#pragma once
// Who holds a listening TCP socket on this machine. Implemented by the platform backend (on Linux from /proc:
// the kernel's socket tables and the processes' open descriptors). Any thread; reads a few small files.

#include <sys/types.h>

namespace platform {

enum class ListenerOwner {
  Process,  // every socket that takes connections to the address is held by the process or its descendants
  Other,    // at least one is held by another process (of this user or another account), or none listens
  Unknown,  // the system's tables cannot be read
};

// Who takes TCP connections to 127.0.0.1:`port`: the listening sockets bound there, or to the wildcard
// address on that port (IPv4 and IPv6), judged against the open descriptors of `pid` and its descendants.
ListenerOwner loopbackListenerOwner(pid_t pid, int port);

}  // namespace platform
