/*
 * Keeps scheduled tasks in a map and runs them on the caller's own stack once a hand-set clock
 * reaches their due time. Immediate posts, delayed tasks and repeating ticks all go through add()
 * and differ only in delay and interval. runDue() and advance() pick the earliest entry and pass
 * it to fire(), which re-arms or removes it before calling the task. The queue keeps a reference
 * to the clock, so the clock must outlive it.
 */
#pragma once
// A main queue and clock under the test's control: nothing runs until the test advances time or runs the
// queue. Single-threaded: use it from the test's thread only.

#include <algorithm>
#include <map>
#include <vector>

#include "platform/main_queue.h"

namespace testing_support {

class FakeClock final : public platform::Clock {
 public:
  TimePoint now() const override { return now_; }
  // Moves the time only; due timers run when the queue's runDue() or advance() is called next.
  void advance(double seconds) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  void set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

class FakeMainQueue final : public platform::MainQueue {
 public:
  explicit FakeMainQueue(FakeClock& clock) : clock_(clock) {}

  void post(std::function<void()> task) override { add(0, std::move(task), 0); }
  platform::TimerId postAfter(double seconds, std::function<void()> task) override {
    return add(seconds, std::move(task), 0);
  }
  platform::TimerId every(double seconds, std::function<void()> tick) override {
    return add(seconds, std::move(tick), seconds);
  }
  void cancel(platform::TimerId id) override { timers_.erase(id); }

  // Runs everything that is due now (and what that schedules for now), in due order.
  void runDue() {
    for (;;) {
      auto next = nextDue();
      if (next == timers_.end() || next->second.due > clock_.now()) return;
      fire(next);
    }
  }

  // Moves the clock forward in steps, running each timer at its due time.
  void advance(double seconds) {
    auto end = clock_.now() + toDuration(seconds);
    // With a tick every 1 s, advance(2.5) runs it with now() at 1 s and at 2 s past the start,
    // then leaves the clock at 2.5 s.
    for (;;) {
      runDue();
      auto next = nextDue();
      if (next == timers_.end() || next->second.due > end) break;
      clock_.set(next->second.due);
    }
    clock_.set(end);
    runDue();
  }

  size_t pending() const { return timers_.size(); }
  size_t repeating() const {
    return static_cast<size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t.second.interval > 0; }));
  }

 private:
  struct Timer {
    platform::Clock::TimePoint due;
    double interval;
    std::function<void()> fn;
    std::uint64_t order;
  };

  static std::chrono::steady_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  platform::TimerId add(double seconds, std::function<void()> fn, double interval) {
    auto id = ++lastId_;
    timers_[id] = Timer{clock_.now() + toDuration(std::max(0.0, seconds)), interval, std::move(fn), id};
    return id;
  }

  std::map<platform::TimerId, Timer>::iterator nextDue() {
    return std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
      return a.second.due != b.second.due ? a.second.due < b.second.due : a.second.order < b.second.order;
    });
  }

  void fire(std::map<platform::TimerId, Timer>::iterator it) {
    auto id = it->first;
    // A copy, because the entry is erased below for a one-shot, and a repeating task may cancel
    // its own timer while it runs.
    auto fn = it->second.fn;
    if (it->second.interval > 0) {
      it->second.due += toDuration(it->second.interval);
      // A fresh order puts the re-armed tick behind timers already set for the same moment: a tick
      // every 1 s re-armed at 1 s runs after a one-shot that was set at the start for 2 s.
      it->second.order = ++lastId_;
    } else {
      timers_.erase(it);
    }
    fn();
    (void)id;
  }

  FakeClock& clock_;
  std::map<platform::TimerId, Timer> timers_;
  platform::TimerId lastId_ = 0;
};

}  // namespace testing_support
