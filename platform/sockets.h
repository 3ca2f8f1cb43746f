#pragma once
// Who holds a listening TCP socket on this machine. Implemented by the platform backend (on Linux from /proc:
// the kernel's socket tables and the processes' open descriptors). Any thread; reads a few small files.

#include <sys/types.h>

namespace platform {

enum class ListenerOwner {
  Process,  // every socket that takes connections to the address is held by the process or its descendants
  Other,    // at least one is held by another process (of this user or another account), or none listens
            // here (one in another network namespace, or one that has closed since)
  Unknown,  // the system's tables cannot be read
};

// Who takes TCP connections to 127.0.0.1:`port`: the listening sockets bound to 127.0.0.1 there, which the
// kernel prefers; without one, those bound to the wildcard address on that port (0.0.0.0, and [::] unless
// it is IPv6-only), judged against the open descriptors of `pid` and its descendants.
ListenerOwner loopbackListenerOwner(pid_t pid, int port);

}  // namespace platform
