/*
 * Decides by one trial run whether bubblewrap can build a sandbox here, and clears the launcher
 * folders of earlier runs. bubblewrapFailure checks the program, then that the scratch folder
 * takes a short write, and only then spawns bwrap; the first obstacle comes back as text.
 * sandboxOffLogLine picks its advice by searching that text, so the wording of failures and the
 * search must change together. Records are files named after a process number.
 * removeEndedSandboxFolders has to run before recordSandboxRun in the same process, because it
 * treats a record of its own number as ended.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/glib/glib_ownership.h"
#include "platform/glib/glib_private_context.h"
#include "platform/glib/glib_spawn.h"
#include "platform/glib/web_sandbox.h"

namespace platform::gtk {
namespace {

namespace fs = std::filesystem;

// The app-log texts, and the rule that picks the advice: bwrap's namespace errors are the refusal of user
// namespaces, which only the system can lift.
constexpr const char* kOffPrefix = "web content sandbox: off, ";
// Written at the end of a failure by bubblewrapFailure and looked for there by sandboxOffLogLine.
constexpr const char* kMissing = " is missing";
constexpr const char* kNamespaceAdvice =
    "; the system refuses this app new user namespaces (on Ubuntu 23.10 and later the AppArmor profile in "
    "the README gives the sandbox back).";
constexpr const char* kMissingAdvice = "; installing bubblewrap gives the sandbox back.";
constexpr const char* kOtherAdvice = "; the sandbox comes back at the next start where bwrap can run.";
constexpr const char* kStillShows =
    " The board still shows: it is the app's own page, and other addresses open in the browser";

bool aboutNamespaces(const std::string& failure) {
  // Case-sensitive search anywhere in the text: "bwrap: setting up uid map: Permission denied"
  // matches by "uid map", while "No space left on device" matches nothing.
  for (const char* sign : {"namespace", "uid map", "gid map", "setgroups", "Operation not permitted"}) {
    if (failure.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string errnoText(int code) {
  return g_strerror(code);
}

// The first line bwrap wrote about its failure, or nothing.
std::string bwrapMessage(int fd) {
  // Reads from offset 0 whatever the file position is, since the child's writes may have moved it.
  // Only the first 4096 bytes are searched.
  std::string text(4096, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // The file holds both output streams of the run, so the prefix separates bwrap's own messages
    // from the info line. A line that is not valid UTF-8 is passed over.
    if (line.rfind("bwrap: ", 0) == 0 &&
        g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
      return line;
  }
  return {};
}

// The process number in a record's name, or nothing for a name that is not a plain positive number.
std::optional<pid_t> pidOf(const std::string& name) {
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // "12a" stops short of the end, an overflowing number sets the error, and an empty name fails
  // before name[0] is read. Refusing "012" keeps each name equal to std::to_string(pid), which the
  // removal of the record relies on.
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0 || name[0] == '0')
    return std::nullopt;
  return pid;
}

bool processExists(pid_t pid) {
  // Signal 0 delivers nothing and only checks. EPERM means the process exists but may not be
  // signalled by this user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether `name` is "webkit-<pid>-<digits>".
bool launcherFolderOf(const std::string& name, pid_t pid) {
  // The closing dash keeps process 12 from claiming "webkit-123-0".
  std::string prefix = "webkit-" + std::to_string(pid) + "-";
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> bubblewrapProbeArguments(const fs::path& bwrap) {
  std::vector<std::string> args = {"--die-with-parent", "--unshare-uts", "--unshare-ipc", "--unshare-pid",
                                   "--unshare-net",     "--ro-bind",     "/usr",          "/usr"};
  // The system's own layout of the top folders that hold programs and libraries: links stay links.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    auto status = fs::symlink_status(top, ec);
    if (ec) continue;
    if (fs::is_symlink(status)) {
      // The target is passed on as written: a /bin that links to usr/bin becomes "--symlink
      // usr/bin /bin" and resolves inside the bound /usr.
      auto target = fs::read_symlink(top, ec);
      if (!ec) args.insert(args.end(), {"--symlink", target.string(), top});
    } else if (fs::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  // Descriptor 1 sends the info line into the probe's file. After "--" bwrap stops reading
  // options, so "--version" goes to the program inside.
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--info-fd", "1", "--",
                           bwrap.string(), "--version"});
  return args;
}

std::optional<std::string> bubblewrapFailure(const fs::path& bwrap, const fs::path& scratch,
                                             std::chrono::milliseconds limit) {
  if (!g_file_test(bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return bwrap.string() + kMissing;
  if (g_mkdir_with_parents(scratch.c_str(), 0700) != 0) {
    int code = errno;
    return "cannot make the folder " + scratch.string() + ": " + errnoText(code);
  }
  std::string name = (scratch / "bwrap-info-XXXXXX").string();
  int fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    int code = errno;
    return "cannot write in " + scratch.string() + ": " + errnoText(code);
  }
  // The open descriptor keeps the file for as long as the probe needs it.
  ::unlink(name.c_str());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The launcher's info file holds one short line; on a disk without room for it bwrap fails, and its own
  // message about that could not be written either.
  constexpr char kInfoLine[] = "{ \"child-pid\": 4194304 }\n";
  // A short write sets no errno; the zero left here is then reported as ENOSPC.
  errno = 0;
  if (::write(fd, kInfoLine, sizeof kInfoLine - 1) != static_cast<ssize_t>(sizeof kInfoLine - 1)) {
    int code = errno != 0 ? errno : ENOSPC;
    return "cannot write in " + scratch.string() + ": " + errnoText(code);
  }
  // The child writes from the current position. Left after the 25 bytes of the trial line, its
  // output would follow a gap of zero bytes, and bwrapMessage would miss the prefix on the first
  // line.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    int code = errno;
    return "cannot write in " + scratch.string() + ": " + errnoText(code);
  }

  SpawnOptions options;
  options.executable = bwrap;
  options.arguments = bubblewrapProbeArguments(bwrap);
  options.standardOutput = SpawnOptions::Stream::File;
  options.standardError = SpawnOptions::Stream::File;
  options.outputDescriptor = fd;
  options.parentDeathSignal = SIGKILL;
  std::error_code error;
  Spawned spawned = spawnSubprocess(options, error);
  if (!spawned.process) return bwrap.string() + " could not start: " + error.message();
  GObjectPtr<GSubprocess> process(spawned.process);

  // Must exist before the asynchronous wait starts, because the callback goes to the context that
  // is the thread's default at that moment.
  PrivateContext context;
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  bool ended = false;
  g_subprocess_wait_async(
      process.get(), cancellable.get(),
      [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &ended);
  bool inTime = context.runUntil([&] { return ended; }, std::chrono::steady_clock::now() + limit);
  if (!inTime) {
    // A bwrap stuck in its set-up: killed, and the child it made dies with it (--die-with-parent).
    g_subprocess_force_exit(process.get());
    // The callback writes to the local `ended`, so the function may not return before it has run.
    // Cancelling completes the wait, which is why the next loop needs no deadline.
    g_cancellable_cancel(cancellable.get());
    context.runUntil([&] { return ended; });
    return "bwrap did not finish within " + std::to_string(limit.count()) + " ms";
  }
  int status = statusOf(process.get());
  if (g_subprocess_get_successful(process.get())) return std::nullopt;
  std::string message = bwrapMessage(fd);
  if (!message.empty()) return message;
  if (g_subprocess_get_if_signaled(process.get())) return "bwrap ended by signal " + std::to_string(status);
  return "bwrap ended with status " + std::to_string(status);
}

std::string sandboxOffLogLine(const std::string& failure) {
  // Tested first, at the end of the text only: "/usr/bin/bwrap is missing" gets the install advice
  // whatever else the path contains.
  bool missing = failure.ends_with(kMissing);
  const char* advice = missing ? kMissingAdvice : aboutNamespaces(failure) ? kNamespaceAdvice : kOtherAdvice;
  return kOffPrefix + std::string("bubblewrap cannot run here (") + failure + ")" + advice + kStillShows;
}

bool recordSandboxRun(const fs::path& records, pid_t pid) {
  if (g_mkdir_with_parents(records.c_str(), 0700) != 0) return false;
  auto file = records / std::to_string(pid);
  return g_file_set_contents_full(file.c_str(), "", 0, G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

std::vector<fs::path> removeEndedSandboxFolders(const fs::path& launcherFolder, const fs::path& records,
                                                pid_t self) {
  std::vector<fs::path> removed;
  std::error_code ec;
  std::vector<pid_t> ended;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = pidOf(it->path().filename().string());
    std::error_code typeError;
    if (!pid || !it->is_regular_file(typeError)) continue;
    if (*pid != self && processExists(*pid)) continue;
    ended.push_back(*pid);
  }
  if (ended.empty()) return removed;
  std::vector<fs::path> folders;
  ec.clear();
  for (fs::directory_iterator it(launcherFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    // The entry itself is examined, so a symbolic link to a folder is skipped.
    if (!fs::is_directory(it->symlink_status(statusError))) continue;
    auto name = it->path().filename().string();
    for (pid_t pid : ended) {
      if (launcherFolderOf(name, pid)) folders.push_back(it->path());
    }
  }
  // Removal starts after the listing is finished, so the folder is not changed while it is being
  // iterated.
  for (const auto& folder : folders) {
    std::error_code removeError;
    fs::remove_all(folder, removeError);
    if (!removeError) removed.push_back(folder);
  }
  // A record goes once none of its run's folders is left.
  for (pid_t pid : ended) {
    // Looks at the disk again instead of trusting the removal: a folder that could not be deleted
    // keeps its record, and a later start tries again.
    bool left = false;
    for (const auto& folder : folders) {
      std::error_code existsError;
      if (launcherFolderOf(folder.filename().string(), pid) &&
          fs::exists(fs::symlink_status(folder, existsError)))
        left = true;
    }
    if (!left) {
      std::error_code removeError;
      fs::remove(records / std::to_string(pid), removeError);
    }
  }
  return removed;
}

}  // namespace platform::gtk
