#pragma once
// Work off the main thread: GLib's thread pool (GTask) runs the job, and its completion comes back on the
// main context of the thread that asked. No thread of ours is started or left running.

#include <functional>

namespace platform {

// Runs `job` on a pool thread; then `done` (if any) on the calling thread's main context. The job must touch
// no state of the main thread.
void runInBackground(std::function<void()> job, std::function<void()> done = nullptr);

// Blocks until no job of `runInBackground` is running, or `seconds` have passed; returns whether none runs.
// The entry point calls it before the process ends, so that no job runs while static objects are destroyed.
bool waitForBackgroundJobs(double seconds);

}  // namespace platform
