// The web sandbox's start-up work on real files and processes: the bwrap probe (with stand-in bwraps that
// fail the ways the real one does) and the removal of the launcher folders of the app's ended runs.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/glib/web_sandbox.h"
#include "platform/process.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using platform::gtk::bubblewrapFailure;
using platform::gtk::recordSandboxRun;
using platform::gtk::removeEndedSandboxFolders;
using platform::gtk::sandboxOffLogLine;

// Throws with the program's name when the start fails, so the test ends there and callers need not
// check for null.
std::shared_ptr<platform::Process> spawn(const std::string& program, std::vector<std::string> arguments) {
  platform::SpawnOptions options;
  options.executable = program;
  options.arguments = std::move(arguments);
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) throw std::runtime_error(program + ": " + error.message());
  return process;
}

// The number of a process that has ended.
pid_t endedPid() {
  auto process = spawn("/bin/true", {});
  // The wait is needed so that the process has ended before its number is handed out as that of an
  // ended one.
  process->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return process->pid();
}

// Looks at the state in /proc, as in "123 (sleep) Z 1". The search starts from the last
// parenthesis because a program's name may itself contain one. A zombie counts as gone, since it
// no longer runs and only waits to be collected; so does a text without a parenthesis.
bool gone(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST(WebSandboxProbe, SaysWhyBwrapCannotRunAndHowToGetTheSandboxBack) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* script;  // the stand-in bwrap; empty: none at all
    // No value means that bwrap ran and the sandbox can stay on.
    std::optional<std::string> failure;
    const char* advice;
  };
  // What bwrap prints on standard error becomes the reason, while "warming up" on standard output
  // must not appear in it. Without such a message the exit status or the signal is named. The
  // advice depends on the reason: install the package, add the profile, or just wait for the next
  // start.
  const Case cases[] = {
      {"runs", "exit 0", std::nullopt, ""},
      {"missing", "", (dir / "missing/bwrap").string() + " is missing", "installing bubblewrap"},
      {"uid map refused",
       "echo 'warming up'; echo 'bwrap: setting up uid map: Permission denied' >&2; exit 1",
       "bwrap: setting up uid map: Permission denied", "AppArmor profile in the README"},
      {"no namespaces left",
       "echo 'bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces "
       "exceeded "
       "(ENOSPC)' >&2; exit 1",
       "bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces exceeded "
       "(ENOSPC)",
       "AppArmor profile in the README"},
      {"no /proc", "echo 'bwrap: Can'\"'\"'t mount proc on /newroot/proc: No such device' >&2; exit 1",
       "bwrap: Can't mount proc on /newroot/proc: No such device", "comes back at the next start"},
      {"silent", "exit 3", "bwrap ended with status 3", "comes back at the next start"},
      {"crashed", "kill -SEGV $$", "bwrap ended by signal 11", "comes back at the next start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path bwrap = dir / c.name / "bwrap";
    if (*c.script) {
      fs::create_directories(bwrap.parent_path());
      writeFile(bwrap, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    } else {
      bwrap = dir / "missing/bwrap";
    }
    // Neither this folder nor its parent "runtime" exists yet, so the probe has to create the
    // whole path.
    auto scratch = dir / c.name / "runtime/app";
    auto failure = bubblewrapFailure(bwrap, scratch);
    EXPECT_EQ(failure, c.failure);
    if (failure) {
      auto line = sandboxOffLogLine(*failure);
      // Searching backwards from position 0 can only match at the start, so this checks the
      // beginning of the line.
      EXPECT_EQ(line.rfind("web content sandbox: off, bubblewrap cannot run here (" + *failure + "); ", 0),
                0u)
          << line;
      EXPECT_NE(line.find(c.advice), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // The info file lives only as long as the run.
    EXPECT_EQ(namesIn(scratch), std::vector<std::string>{});
  }
}

TEST(WebSandboxProbe, ABwrapThatHangsIsKilledAtTheLimit) {
  TempDir dir;
  auto bwrap = dir / "bwrap";
  // exec lets sleep take over the shell's process and its number, so the number written to the
  // file is that of the process the probe must kill.
  writeFile(bwrap, "#!/bin/sh\necho $$ > \"" + (dir / "pid").string() + "\"\nexec sleep 60\n", 0755);
  auto failure = bubblewrapFailure(bwrap, dir / "scratch", std::chrono::milliseconds(500));
  EXPECT_EQ(failure, "bwrap did not finish within 500 ms");
  pid_t pid = std::stoi(readFile(dir / "pid"));
  bool ended = false;
  // Allows five seconds for the end, because a killed process need not vanish at once.
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = gone(pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the stand-in bwrap still runs";
  // Keeps a failed test from leaving a sleeping process behind.
  if (!ended) ::kill(pid, SIGKILL);
}

TEST(WebSandboxProbe, AScratchFolderThatCannotBeMadeTurnsTheSandboxOff) {
  TempDir dir;
  // A plain file stands where a parent folder would be needed, so "file/app" cannot be created.
  // The bwrap beside it would succeed, which leaves the folder as the only cause of failure.
  writeFile(dir / "file", "");
  auto bwrap = dir / "bwrap";
  writeFile(bwrap, "#!/bin/sh\nexit 0\n", 0755);
  auto failure = bubblewrapFailure(bwrap, dir / "file/app");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("cannot make the folder " + (dir / "file/app").string() + ": ", 0), 0u)
      << *failure;
}

// A launcher folder holding the folders of an ended run, of a running one, of an earlier run that had this
// process's number, and of another program; names that only look alike, and a link.
TEST(WebSandboxFolders, EndedRunsLoseTheirFoldersAndRunningOnesKeepThem) {
  TempDir dir;
  auto launcher = dir / ".flatpak";
  auto records = dir / "app/runs";
  auto running = spawn("/bin/sleep", {"60"});
  // Ends the sleeping process however the test is left, also when an ASSERT returns early.
  struct Stop {
    std::shared_ptr<platform::Process> process;
    ~Stop() {
      process->kill();
      process->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  } stop{running};
  pid_t ended = endedPid();
  pid_t stranger = endedPid();
  pid_t self = ::getpid();
  auto named = [](pid_t pid, const std::string& n) { return "webkit-" + std::to_string(pid) + "-" + n; };

  // The near misses are a suffix that is no number and a process number with one more digit: if
  // the ended run were 123, "webkit-1230-6" must not be taken for its folder.
  for (auto name : {named(ended, "1"), named(ended, "22"), named(running->pid(), "3"), named(self, "4"),
                    named(stranger, "5"), named(ended, "x"), "webkit-" + std::to_string(ended) + "0-6"}) {
    fs::create_directories(launcher / name);
    writeFile(launcher / name / "bwrapinfo.json", "{}");
  }
  writeFile(dir / "elsewhere/keep", "mine");
  // Its name fits an ended run, but it is a link: it must stay, and so must what it leads to.
  fs::create_directory_symlink(dir / "elsewhere", launcher / named(ended, "7"));
  // The stranger gets no record. Its process has ended too, so only the missing record can keep
  // its folder.
  for (pid_t pid : {ended, running->pid(), self}) ASSERT_TRUE(recordSandboxRun(records, pid));

  auto removed = removeEndedSandboxFolders(launcher, records, self);
  std::set<fs::path> removedSet(removed.begin(), removed.end());
  // The folder with this process's own number goes although the process runs, because the record
  // and the folder are taken as those of an earlier run with the same number.
  EXPECT_EQ(removedSet, (std::set<fs::path>{launcher / named(ended, "1"), launcher / named(ended, "22"),
                                            launcher / named(self, "4")}));
  std::vector<std::string> kept = {named(ended, "7"), named(ended, "x"), named(running->pid(), "3"),
                                   named(stranger, "5"), "webkit-" + std::to_string(ended) + "0-6"};
  // Process numbers differ from run to run, and with them the order of the names.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(namesIn(launcher), kept);
  EXPECT_EQ(readFile(dir / "elsewhere/keep"), "mine");
  // Records of the removed runs go with their folders; that of the running one stays, so a later
  // call can still find it.
  EXPECT_EQ(namesIn(records), std::vector<std::string>{std::to_string(running->pid())});

  // Nothing more goes while the run lasts; once it has ended, its folder goes too.
  EXPECT_TRUE(removeEndedSandboxFolders(launcher, records, self).empty());
  running->kill();
  // Without the wait the next call could still see the process running and keep its folder.
  running->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(removeEndedSandboxFolders(launcher, records, self),
            std::vector<fs::path>{launcher / named(running->pid(), "3")});
  EXPECT_EQ(namesIn(records), std::vector<std::string>{});
}

TEST(WebSandboxFolders, MissingOrUnreadableFoldersRemoveNothing) {
  TempDir dir;
  EXPECT_TRUE(removeEndedSandboxFolders(dir / "none", dir / "no-records", ::getpid()).empty());
  // A record of an ended run with no launcher folder to look in: nothing is reported as removed,
  // but the record itself is gone by the last check.
  ASSERT_TRUE(recordSandboxRun(dir / "runs", endedPid()));
  EXPECT_TRUE(removeEndedSandboxFolders(dir / "none", dir / "runs", ::getpid()).empty());
  writeFile(dir / "runs/not-a-number", "");
  // A leading zero is not how a process number is written, so this file does not count as a record
  // and is left alone, like the name that is no number.
  writeFile(dir / "runs/0042", "");
  EXPECT_TRUE(removeEndedSandboxFolders(dir / "none", dir / "runs", ::getpid()).empty());
  EXPECT_EQ(namesIn(dir / "runs"), (std::vector<std::string>{"0042", "not-a-number"}));
}

}  // namespace
}  // namespace testing_support
