#pragma once
// The main queue: the one UI thread's run loop. Work posted here runs in order on that thread.
//
// `post` may be called from any thread. `postAfter`, `every` and `cancel` are for the main thread only.
// A timer callback runs on the main thread; cancelling a timer that already fired (or an unknown id) is
// harmless.

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

using TimerId = std::uint64_t;

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `task` on the main thread on a later turn of the loop, never synchronously inside the call.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` once, `seconds` from now (0 means a later turn of the loop).
  virtual TimerId postAfter(double seconds, std::function<void()> task) = 0;
  // Runs `tick` every `seconds` until cancelled.
  virtual TimerId every(double seconds, std::function<void()> tick) = 0;
  virtual void cancel(TimerId id) = 0;
};

// The process's real main queue (the GLib default main context on Linux).
MainQueue& mainQueue();

// A monotonic clock, so that tests can move time forward without sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

Clock& systemClock();

// Seconds between two time points of a Clock.
inline double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace platform
