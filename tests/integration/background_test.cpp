// Background jobs on GLib's thread pool: the work off the main thread, the completion back on it.
#include "platform/background.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_loop.h"

using testing_support::runMainLoopUntil;

TEST(BackgroundTest, WorkRunsOffTheMainThreadAndItsCompletionOnIt) {
  const auto mainThread = std::this_thread::get_id();
  constexpr int kJobs = 4;
  std::vector<std::string> results(
      kJobs);  // each job writes its own slot; the main thread reads after `done`
  std::vector<std::thread::id> workThreads(kJobs), doneThreads(kJobs);
  // A plain int is enough: the completions that raise it and the loop condition that reads it run
  // on the main thread.
  int completed = 0;
  for (int i = 0; i < kJobs; ++i) {
    platform::runInBackground(
        [&, i] {
          workThreads[i] = std::this_thread::get_id();
          results[i] = "job " + std::to_string(i);
        },
        [&, i] {
          doneThreads[i] = std::this_thread::get_id();
          EXPECT_EQ(results[i], "job " + std::to_string(i)) << "the work is visible to its completion";
          ++completed;
        });
  }
  EXPECT_TRUE(platform::waitForBackgroundJobs(10));
  // Finished work does not mean finished completions, so the main loop runs until all four have
  // counted themselves.
  ASSERT_TRUE(runMainLoopUntil([&] { return completed == kJobs; }, 10));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_NE(workThreads[i], mainThread);
    EXPECT_EQ(doneThreads[i], mainThread);
  }
}

TEST(BackgroundTest, WaitingForJobsGivesUpAfterItsTime) {
  bool release = false;
  std::mutex mutex;
  std::condition_variable changed;
  platform::runInBackground([&] {
    std::unique_lock lock(mutex);
    // The predicate also covers a job that starts after the notify: it finds `release` true and
    // does not block.
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(platform::waitForBackgroundJobs(0.2));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The job uses this test's locals by reference, so it has to end before they go out of scope.
  EXPECT_TRUE(platform::waitForBackgroundJobs(10));
}
