#pragma once
// What the tests ask of a child that the app never needs: to wait for its end, its status, and all it wrote.
// Blocking, on a private main context of the calling thread.

#include <optional>
#include <string>

#include "platform/process.h"

namespace testing_support {

// Blocks until the child has ended; returns its termination status.
int waitForExit(platform::Process& process);
// Exit code, or the number of the signal that ended the child; absent while it runs.
std::optional<int> terminationStatus(const platform::Process& process);
// Reads the standard-output pipe to its end and returns all that was read, including what earlier waits took
// in. A grandchild that keeps the pipe open after the child ended does not hang the caller: once the child is
// gone, a second of silence ends the read.
std::string readOutput(platform::Process& process);

}  // namespace testing_support
