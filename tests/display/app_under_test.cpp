/*
 * Runs the app as a child process with a home folder of its own, drives its window through xdotool
 * and watches it through files. environment() points HOME and the XDG folders at that home and
 * names the trace file; start() launches the bundle with it, and the wait functions poll the text
 * that comes back. A changed runtime goes into a bundle copy, which has to be made before start(),
 * because start() takes the executable's path from bundle_. With the board hook, commands and
 * reports pass through files in a control folder. The free functions find the app's descendants in
 * /proc and send curl requests with the board's key.
 */
#include "tests/display/app_under_test.h"

#include "board/board.h"
#include "tests/support/child_process.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  // The steady clock keeps a limit right when the system time is changed. The cast lets callers
  // pass fractions: 0.5 becomes half a second in the clock's own ticks.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Looks the program up as a shell would: the first folder of PATH with an executable of that name
// wins. When none has it, the bare name goes back, and starting it is left to report the failure.
std::filesystem::path which(const std::string& program) {
  auto path = platform::Environment::current().get("PATH").value_or("/usr/bin:/bin");
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    auto candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

// Runs a program to its end and returns its standard output. Status -1 means that it did not start
// (the output is then the error text), that it ran past the limit and was killed (the output is
// what it had written), or that it left no termination status.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         double limitSeconds) {
  platform::SpawnOptions options;
  options.executable = which(program);
  options.arguments = arguments;
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) return {-1, error.message()};
  if (!process->waitUntil(after(limitSeconds))) {
    process->kill();
    testing_support::waitForExit(*process);
    return {-1, testing_support::readOutput(*process)};
  }
  CommandResult result;
  result.status = testing_support::terminationStatus(*process).value_or(-1);
  result.output = testing_support::readOutput(*process);
  return result;
}

// The condition is checked before the clock, so it is tried at least once even with a limit of 0,
// and one that comes true during the last pause still counts. The return can come later than the
// limit by a pause and the time the condition itself takes.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  auto end = after(seconds);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

PrivateBus::PrivateBus(const std::map<std::string, std::optional<std::string>>& environment) {
  auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  auto env = platform::Environment::current();
  env.remove("DISPLAY");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  // Applied after the two removals above, so a caller can give the bus a display of its own
  // choice. An entry without a value removes the variable.
  for (const auto& [name, value] : environment) {
    if (value) {
      env.set(name, *value);
    } else {
      env.remove(name);
    }
  }
  platform::SpawnOptions options;
  options.executable = "/usr/bin/dbus-daemon";
  options.arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
  options.environment = env;
  std::error_code error;
  daemon_ = ProcessGuard(platform::Process::spawn(options, error));
  if (!daemon_) throw std::runtime_error("dbus-daemon did not start: " + error.message());
  // The daemon runs in the foreground and is not waited for, so its socket file is the sign that
  // clients can be pointed at the address. A client started earlier could find nothing there.
  if (!waitUntil([&] { return std::filesystem::exists(socket); }, 20)) {
    throw std::runtime_error("dbus-daemon made no socket");
  }
}

// With a folder name the home lies one level inside the temporary folder, so a test can choose how
// the home's path looks, for example with a space in it. The folders made here are those that
// environment() names for config, data and cache.
AppUnderTest::AppUnderTest(const std::string& homeFolder)
    : homePath_(homeFolder.empty() ? home_.path() : home_.path() / homeFolder) {
  std::filesystem::create_directories(home() / ".config");
  std::filesystem::create_directories(home() / ".local/share");
  std::filesystem::create_directories(home() / ".cache");
}

AppUnderTest::~AppUnderTest() {
  if (process_ && process_->running()) {
    // Once the app is gone, what it started (the board server, the web processes) belongs to nobody: taken
    // down with it, or left running when the app or the test failed.
    auto started = descendantsOf(process_->pid());
    // The descendants have to be listed before this kill: once the app is dead its children get
    // another parent, and the walk from its pid no longer finds them.
    process_->kill();
    testing_support::waitForExit(*process_);
    endAll(started);
  }
  // What runs from the home or the bundle copy (a board server that outlived the app) ends with the folders.
}

// Makes the copy once; later calls return the same place, or the new one after moveBundle(). From
// then on start() and runAgain() use the copy instead of the built bundle.
std::filesystem::path AppUnderTest::copyBundle() {
  if (bundle_) return *bundle_;
  auto source = bundleDir();
  auto target = scratch_ / "Brell_osk.app";
  // Everything but the runtime, which is large and which the failure cases replace anyway.
  for (auto it = std::filesystem::recursive_directory_iterator(source);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    auto relative = std::filesystem::relative(it->path(), source);
    if (relative == "Contents/Resources/node") {
      // Skipping the entry alone would not do: the iterator would still go down into the folder
      // and hand out the files in it.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      std::filesystem::create_directories(target / relative);
    } else {
      // Links are copied as links; without the option the file behind a link would be copied in
      // its place.
      std::filesystem::copy(it->path(), target / relative, std::filesystem::copy_options::copy_symlinks);
    }
  }
  bundle_ = target;
  return target;
}

// Puts a shell script where the app expects its runtime, so the script sees the arguments the app
// passes to it. useBoardHook() writes the same file, so a test uses its own script or the hook,
// not both.
void AppUnderTest::fakeRuntime(const std::string& script) {
  writeFile(copyBundle() / "Contents/Resources/node/bin/node", "#!/bin/sh\n" + script, 0755);
}

void AppUnderTest::removeRuntime() {
  copyBundle();
  // The copy comes without a runtime, so this matters after fakeRuntime() has put a script there.
  // Removing a folder that does not exist is no error.
  std::filesystem::remove_all(*bundle_ / "Contents/Resources/node");
}

std::filesystem::path AppUnderTest::moveBundle(const std::filesystem::path& folder) {
  auto from = copyBundle();
  std::filesystem::create_directories(folder);
  auto to = folder / from.filename();
  // A rename works within one file system; a target folder on another one makes it throw, and
  // bundle_ then still names the old place.
  std::filesystem::rename(from, to);
  bundle_ = to;
  return to;
}

// Starts the app a second time beside the first, with the same home and environment, and waits for
// it to end. process_ stays untouched, so pid(), signal() and waitForExit() still mean the first
// app. The launcher is not used here.
CommandResult AppUnderTest::runAgain(const std::vector<std::string>& arguments, double limitSeconds) {
  platform::SpawnOptions options;
  options.executable = bundle_.value_or(bundleDir()) / "Contents/MacOS/Brell_osk";
  options.arguments = arguments;
  options.environment = environment();
  options.workingDirectory = home();
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) return {-1, error.message()};
  if (!process->waitUntil(after(limitSeconds))) {
    process->kill();
    testing_support::waitForExit(*process);
    return {-1, testing_support::readOutput(*process)};
  }
  return {testing_support::terminationStatus(*process).value_or(-1), testing_support::readOutput(*process)};
}

platform::Environment AppUnderTest::environment() const {
  auto environment = platform::Environment::current();
  environment.set("HOME", home().string());
  environment.set("XDG_CONFIG_HOME", (home() / ".config").string());
  environment.set("XDG_DATA_HOME", (home() / ".local/share").string());
  environment.set("XDG_CACHE_HOME", (home() / ".cache").string());
  // Values inherited from the user's session would lead the app out of the test's home.
  environment.remove("XDG_STATE_HOME");
  environment.remove("BRELL_OSK_HOME");
  environment.set("BRELL_OSK_UI_TRACE", (scratch_ / "trace.log").string());
  // No session bus: otherwise the first app autolaunches one for the whole X display, and the accessibility
  // bus it starts lives in that test's HOME; once that is gone, the web-process sandbox of every later app
  // fails to set up its bus proxy and the web process aborts.
  environment.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  environment.remove("AT_SPI_BUS_ADDRESS");
  // The test's own settings come last and so win over everything set above, the disabled session
  // bus included.
  for (const auto& [name, value] : env_) {
    if (value) {
      environment.set(name, *value);
    } else {
      environment.remove(name);
    }
  }
  return environment;
}

void AppUnderTest::start() {
  platform::SpawnOptions options;
  options.executable = bundle_.value_or(bundleDir()) / "Contents/MacOS/Brell_osk";
  // A launcher takes the app's path as its last argument: with the launcher {"nice", "-n", "5"}
  // the program is nice and its arguments are -n, 5 and the app. process_ is then the launcher,
  // and pid() is the app's only if the launcher replaces itself with it.
  if (!launcher_.empty()) {
    options.arguments.assign(launcher_.begin() + 1, launcher_.end());
    options.arguments.push_back(options.executable.string());
    options.executable = launcher_.front();
  }
  options.environment = environment();
  options.workingDirectory = home();
  options.standardOutput = platform::SpawnOptions::Stream::File;
  options.standardError = platform::SpawnOptions::Stream::File;
  options.outputFile = scratch_ / "output.log";
  std::error_code error;
  process_ = platform::Process::spawn(options, error);
  if (!process_) throw std::runtime_error("the app did not start: " + error.message());
}

pid_t AppUnderTest::pid() const {
  return process_ ? process_->pid() : -1;
}

bool AppUnderTest::running() {
  return process_ && process_->running();
}

// Gives nothing when no app was started or when it still runs at the limit. It is not killed then,
// so the test can go on to look at it.
std::optional<int> AppUnderTest::waitForExit(double seconds) {
  if (!process_) return std::nullopt;
  if (!process_->waitUntil(after(seconds))) return std::nullopt;
  return testing_support::terminationStatus(*process_);
}

void AppUnderTest::signal(int signo) {
  // The check matters: pid() gives -1 without a process, and kill() takes -1 as every process the
  // user may signal.
  if (process_) ::kill(process_->pid(), signo);
}

std::vector<std::string> AppUnderTest::trace() const {
  std::vector<std::string> lines;
  std::stringstream text(readFile(scratch_ / "trace.log"));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

// Compares whole lines, where tracedWith() is content with the beginning of one.
bool AppUnderTest::traced(const std::string& line) const {
  for (const auto& l : trace()) {
    if (l == line) return true;
  }
  return false;
}

namespace {

// Searching backwards from position 0 can match only at the start of the line, which makes rfind a
// test for a prefix. Without a match the result is empty, which the wait functions read as "not
// yet".
std::string firstWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return {};
}

}  // namespace

pid_t parentOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one. In "812 (a b) S 640 ..." the text after ") " begins with
  // the state S, then the parent 640. A process that has ended meanwhile gives 0, which stops the
  // callers' walk.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// For events that repeat: a test notes the count, acts, and waits for a higher one, since
// waitForTrace() would be satisfied by the old line.
size_t countWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

int portOf(const std::string& traceLine) {
  auto at = traceLine.find("127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(traceLine.substr(at + 10));
}

std::vector<pid_t> webProcessesOf(pid_t app) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The kernel keeps the first 15 characters of the program's name.
    if (readFile(entry.path() / "comm") != "WebKitWebProces\n") continue;
    // Walks up through the parents, so a web process is found even when other processes stand
    // between it and the app. The walk ends without a match at process 1 or at a parent that is
    // gone.
    for (pid_t p = std::stoi(name); p > 1; p = parentOf(p)) {
      if (p == app) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> boardProcessesOf(pid_t app) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Told by the script's path, because the name of the program would be that of the runtime. The
    // arguments are separated by zero bytes, but the path lies within one of them.
    if (readFile(entry.path() / "cmdline").find("/board/packages/board/server.mjs") == std::string::npos)
      continue;
    for (pid_t p = std::stoi(name); p > 1; p = parentOf(p)) {
      if (p == app) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

std::string AppUnderTest::tracedWith(const std::string& prefix) const {
  return firstWith(trace(), prefix);
}

bool AppUnderTest::waitForTrace(const std::string& prefix, double seconds) const {
  // A line that is already in the trace satisfies this at once, so it tells that something has
  // happened, not that it happened again.
  return waitUntil([&] { return !tracedWith(prefix).empty(); }, seconds);
}

// Has to be called before start(), as it makes the bundle copy that the app is then started from.
// Further calls return the same control folder.
std::filesystem::path AppUnderTest::useBoardHook() {
  if (control_) return *control_;
  auto control = scratch_ / "control";
  std::filesystem::create_directories(control);
  auto realNode = bundleDir() / "Contents/Resources/node/bin/node";
  auto hook = sourceDir() / "tests/display/fixtures/board_hook.mjs";
  // exec keeps the process the app started, so signals and exit status reach the app's child
  // directly, and "$@" hands the app's arguments on unchanged. The hook is loaded ahead of the
  // server's own script.
  fakeRuntime("export BRELL_TEST_CONTROL='" + control.string() + "'\nexport BRELL_TEST_APP_LOG='" +
              (logDir() / "app.log").string() + "'\nexec '" + realNode.string() + "' --import 'file://" +
              hook.string() + "' \"$@\"\n");
  control_ = control;
  return control;
}

void AppUnderTest::command(const std::string& json) {
  auto control = useBoardHook();
  // Whole or not at all: the hook may read it at any moment.
  writeFile(control / "command.new", json);
  // The rename also replaces a command that has not been picked up yet, so a test waits for the
  // effect of one before it sends the next.
  std::filesystem::rename(control / "command.new", control / "command");
}

std::vector<std::string> AppUnderTest::reports() const {
  std::vector<std::string> lines;
  if (!control_) return lines;
  std::stringstream text(readFile(*control_ / "reports"));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

std::string AppUnderTest::reportWith(const std::string& prefix) const {
  return firstWith(reports(), prefix);
}

bool AppUnderTest::waitForReport(const std::string& prefix, double seconds) const {
  return waitUntil([&] { return !reportWith(prefix).empty(); }, seconds);
}

// windowId() remembers the window from when it was first visible, so the fresh search tells
// whether it still is.
bool AppUnderTest::windowShown() {
  auto id = windowId();
  auto found = runCommand("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid())});
  return found.output.find(id + "\n") != std::string::npos;
}

std::string AppUnderTest::windowTitle() {
  auto name = runCommand("xdotool", {"getwindowname", windowId()}).output;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void AppUnderTest::click() {
  auto id = windowId();
  runCommand("xdotool", {"mousemove", "--window", id, "600", "400"});
  runCommand("xdotool", {"click", "1"});
}

// A dialog is known only by being a visible window of the app other than the main one, so the main
// window's id is settled first. With several such windows the last one listed is taken; with none
// in time the result is empty.
std::string AppUnderTest::dialogId(double seconds) {
  auto main = windowId();
  std::string dialog;
  waitUntil(
      [&] {
        auto found = runCommand("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid())});
        std::stringstream ids(found.output);
        std::string id;
        while (std::getline(ids, id)) {
          if (!id.empty() && id != main) dialog = id;
        }
        return !dialog.empty();
      },
      seconds);
  return dialog;
}

// True means that a dialog was found and the keys were sent, not that it reacted; tests look for
// that in the trace. The pointer goes into the dialog for the reason given in key().
bool AppUnderTest::dialogKey(const std::string& keys, double seconds) {
  auto id = dialogId(seconds);
  if (id.empty()) return false;
  runCommand("xdotool", {"mousemove", "--window", id, "20", "20"});
  runCommand("xdotool", {"windowfocus", "--sync", id});
  runCommand("xdotool", {"key", "--clearmodifiers", keys});
  return true;
}

bool AppUnderTest::dialogType(const std::string& text) {
  auto id = dialogId(20);
  if (id.empty()) return false;
  runCommand("xdotool", {"mousemove", "--window", id, "20", "20"});
  runCommand("xdotool", {"windowfocus", "--sync", id});
  // A letter that the keyboard map lacks is typed through a key that xdotool maps for it and unmaps after the
  // delay; a busy app that reads the key event after the unmapping loses the letter. Such letters get a long
  // delay of their own; plain ASCII runs are typed quickly.
  std::size_t at = 0;
  // Cuts the UTF-8 text into runs of ASCII and single other letters. "Käse" becomes "K" (byte 0),
  // "ä" (bytes 1 and 2, the second of the form 10xxxxxx) and "se" (bytes 3 and 4), typed with
  // delays of 30, 400 and 30 ms.
  while (at < text.size()) {
    std::size_t end = at;
    bool ascii = static_cast<unsigned char>(text[at]) < 0x80;
    if (ascii) {
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    } else {
      ++end;  // the lead byte, then its continuation bytes
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    runCommand("xdotool", {"type", "--delay", ascii ? "30" : "400", text.substr(at, end - at)});
    at = end;
  }
  return true;
}

// curl's arguments for the key of the board at `url`, as the user's own tools find it: in the file the app
// keeps for them. None when that file names another board.
std::vector<std::string> boardKeyArguments(const std::string& url) {
  auto access = readFile(Board::accessFile());
  auto key = access.find("\"key\":\"");
  auto address = access.find("\"url\":\"");
  if (key == std::string::npos || address == std::string::npos) return {};
  // Both markers are 7 characters long, hence the offsets; the value runs to the next quote.
  std::string base = access.substr(address + 7, access.find('"', address + 7) - address - 7);
  // The slash closes the port number: without it a key for port 4100 would also go to port 41000.
  if (url.rfind(base + "/", 0) != 0) return {};
  return {"-H", std::string(Board::keyHeader) + ": " + access.substr(key + 7, 64)};
}

std::string postJson(const std::string& url, const std::string& json) {
  std::vector<std::string> arguments{"-s", "-X", "POST", "-H", "Content-Type: application/json"};
  auto key = boardKeyArguments(url);
  arguments.insert(arguments.end(), key.begin(), key.end());
  arguments.insert(arguments.end(), {"--data-binary", json, url});
  // curl is silent about errors here, so a refused connection and an empty answer both give an
  // empty string.
  return runCommand("curl", arguments).output;
}

std::string getWithKey(const std::string& url) {
  // The short limit keeps a server that does not answer from holding up a test that polls.
  std::vector<std::string> arguments{"-s", "--max-time", "2"};
  auto key = boardKeyArguments(url);
  arguments.insert(arguments.end(), key.begin(), key.end());
  arguments.push_back(url);
  return runCommand("curl", arguments).output;
}

// Takes the first visible window of the app and keeps its id, so that a dialog opened later is not
// mistaken for the main window. Empty when none appears in time; the next call then searches
// again.
std::string AppUnderTest::windowId(double seconds) {
  if (!window_.empty()) return window_;
  waitUntil(
      [&] {
        auto found = runCommand("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid())});
        std::stringstream ids(found.output);
        std::string id;
        if (std::getline(ids, id) && !id.empty()) window_ = id;
        return !window_.empty();
      },
      seconds);
  return window_;
}

void AppUnderTest::key(const std::string& keys) {
  auto id = windowId();
  // Without a window manager the keyboard follows the pointer: put both on the window.
  runCommand("xdotool", {"mousemove", "--window", id, "200", "300"});
  runCommand("xdotool", {"windowfocus", "--sync", id});
  runCommand("xdotool", {"key", "--clearmodifiers", keys});
}

std::filesystem::path AppUnderTest::screenshot(const std::string& name) {
  auto file = scratch_ / (name + ".png");
  // Tests run side by side on one display: the window comes to the top first, or another app's window
  // would be in the picture.
  runCommand("xdotool", {"windowraise", windowId()});
  runCommand("import", {"-window", windowId(), file.string()});
  return file;
}

std::string AppUnderTest::pixel(const std::filesystem::path& image, int x, int y) {
  // ImageMagick gives a channel as 0 to 1, scaled here to 0 to 255, so a white pixel reads
  // "255,255,255". The target "info:" prints that text instead of writing an image.
  auto result = runCommand(
      "convert", {image.string(), "-format",
                  "%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                      "}.r)],%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) +
                      "}.g)],%[fx:round(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]",
                  "info:"});
  return result.output;
}

}  // namespace testing_support
