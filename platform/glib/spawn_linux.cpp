// What starting and watching a child needs from the Linux kernel: the signal a child gets when its parent
// ends, and a descriptor that turns readable when a process ends.

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/glib/glib_spawn.h"

namespace platform::gtk {

void dieWithParent(int signal, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) ::_exit(1);  // the app died before the signal was armed
}

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace platform::gtk
