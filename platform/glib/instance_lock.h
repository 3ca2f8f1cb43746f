#pragma once
// One running app per user without a session bus: an exclusive lock (flock) on a file in the app's state
// folder, held for the life of the process, and a watch on that file through which a later start asks the
// running one to raise its window. Main thread.

#include <filesystem>
#include <functional>
#include <string>

namespace platform {

struct InstanceClaim {
  enum class Outcome { Held, HeldByAnother, Unavailable };
  Outcome outcome = Outcome::Unavailable;
  std::string reason;  // with Unavailable: why the lock could not be taken; with Held: what was moved aside
};

// Takes the lock on `lockFile` (made 0600 when missing; a link or anything but a regular file at its name is
// moved aside first, and a new file locked). Held: this process keeps it until it ends (the descriptor is
// closed on exec, so children do not hold it). HeldByAnother: the lock file has been touched, which tells the
// holder to raise its window.
InstanceClaim claimInstance(const std::filesystem::path& lockFile);

// Calls `raise` on the main context each time a later start touches `lockFile`.
void watchInstanceRequests(const std::filesystem::path& lockFile, std::function<void()> raise);

}  // namespace platform
