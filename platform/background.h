#pragma once
// Work off the main thread: GLib's thread pool (GTask) runs the job, and its completion comes back on the
// main context of the thread that asked. No thread of ours is started or left running.

#include <functional>
#include <memory>

namespace platform {

// Runs `job` on a pool thread; then `done` (if any) on the calling thread's main context. The job must touch
// no state of the main thread.
void runInBackground(std::function<void()> job, std::function<void()> done = nullptr);

// Blocks until no job of `runInBackground` is running, or `seconds` have passed; returns whether none runs.
// The entry point calls it before the process ends, so that no job runs while static objects are destroyed.
bool waitForBackgroundJobs(double seconds);

// A thread of its own with its own event loop, for work that must go on while the main thread is busy (the
// board's start while the toolkit loads). Tasks posted to it run there in order; what they start
// asynchronously (a process run, its exit watch, timers) reports back on that thread. A child started there
// with a parent-death signal gets it when the loop thread ends, so the thread lives until its owner destroys
// it: destroying it runs the tasks already posted, ends the loop and waits for the thread.
class LoopThread {
 public:
  static std::unique_ptr<LoopThread> start();
  virtual ~LoopThread() = default;
  // From any thread.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace platform
