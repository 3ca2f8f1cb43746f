#pragma once
// What a test starts ends with the test, whatever its outcome: a failed ASSERT returns from the test body and
// an exception unwinds it, and both run these destructors.
//
// `ProcessGuard` owns one child (a `platform::Process`, or the id of a child from fork()) and ends it in its
// destructor: SIGTERM, SIGKILL after a short wait, then the end is waited for, so the child is reaped.
// `endProcessesWithin` ends the processes a test left running from a folder of its own, whoever started them
// (a detached app that an install helper opened, a daemon's grandchild); `TempDir` runs it before it removes
// its folder.
//
// Processes are told apart by their id and their start time, so a number that the kernel has given to
// another process since is never signalled. Only processes of this account are looked at. Blocking; any
// thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/process.h"

namespace testing_support {

// One process as it was when it was seen: its id and the clock tick it started at.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long started = 0;
  // Absent (started 0) when there is no such process.
  static ProcessId of(pid_t pid);
  // Whether that same process still runs (a zombie has ended).
  bool alive() const;
};

class ProcessGuard {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};

  ProcessGuard() = default;
  // A child started with platform::Process.
  explicit ProcessGuard(std::shared_ptr<platform::Process> process);
  // A child of this process from fork(), not yet reaped. The guard reaps it; a test that reaps it itself
  // calls `release` first.
  explicit ProcessGuard(pid_t forked);
  ~ProcessGuard();
  ProcessGuard(ProcessGuard&& other) noexcept;
  ProcessGuard& operator=(ProcessGuard&& other) noexcept;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  platform::Process* get() const { return process_.get(); }
  platform::Process* operator->() const { return process_.get(); }
  platform::Process& operator*() const { return *process_; }
  explicit operator bool() const { return process_ || forked_ > 0; }
  pid_t pid() const;

  // Ends the child now (SIGTERM, SIGKILL after `grace`) and waits until it is reaped. Idempotent.
  void end(std::chrono::milliseconds grace = kGrace);
  // Gives the child back, not ended; the guard holds nothing afterwards.
  std::shared_ptr<platform::Process> release();

 private:
  std::shared_ptr<platform::Process> process_;
  pid_t forked_ = -1;
};

// The processes of this account, other than this one and its ancestors, that run from inside `folder`: their
// program (/proc/PID/exe, also once deleted), working folder or one of their arguments lies in it.
std::vector<ProcessId> processesWithin(const std::filesystem::path& folder);
// Ends them with SIGKILL and waits for their ends, again until none is found (a loop may have started another
// meanwhile); returns how many were ended.
std::size_t endProcessesWithin(const std::filesystem::path& folder);

// The descendants of `pid`, children first, as they are now; empty once it is gone.
std::vector<ProcessId> descendantsOf(pid_t pid);
// Ends those of `processes` that still run: SIGTERM, SIGKILL to any left after `grace`, then waits for their
// ends (up to a few seconds; a process that is not this one's child is reaped by its own parent).
void endAll(const std::vector<ProcessId>& processes, std::chrono::milliseconds grace = ProcessGuard::kGrace);

}  // namespace testing_support
