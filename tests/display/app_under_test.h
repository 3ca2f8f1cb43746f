#pragma once
// The real app bundle in a real X server, driven from outside: a private HOME (with its XDG folders), the app
// started as its own process, keystrokes and screenshots through xdotool and ImageMagick, and what it left
// behind (app.log, board.log, the remembered settings, and the UI trail that BRELL_OSK_UI_TRACE asks the app
// to write).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/process_guard.h"
#include "tests/support/test_env.h"

namespace testing_support {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a helper program (xdotool, import, convert) to its end, with the test's own environment.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         double limitSeconds = 20.0);

// Waits (polling) until `done` holds; returns whether it did within `seconds`.
bool waitUntil(const std::function<bool()>& done, double seconds);

// A session bus of the test's own (dbus-daemon), so that nothing outlives the test on the shared display.
// Services it starts (the accessibility bus) get `environment`; the display is left out of it, so that they
// leave no property on the display's root window for later tests. The daemon ends with the object, and also
// when the constructor throws after starting it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::map<std::string, std::optional<std::string>>& environment = {});
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"brell-bus"};
  ProcessGuard daemon_;
  std::string address_;
};

// The app ends with the object (SIGKILL), and so does whatever it started that still runs: its board server,
// its web processes, and anything running from its home or its bundle copy.
class AppUnderTest {
 public:
  // `homeFolder`: the home is that folder inside the test's temporary folder (a name with a space, a quote or
  // a "$" makes a hostile home); empty: the temporary folder itself.
  explicit AppUnderTest(const std::string& homeFolder = "");
  ~AppUnderTest();
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  // A copy of the built bundle to change before the start (its runtime swapped or removed).
  std::filesystem::path copyBundle();
  // Replaces the bundle copy's runtime with a /bin/sh script.
  void fakeRuntime(const std::string& script);
  void removeRuntime();
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void unsetEnv(const std::string& name) { env_[name] = std::nullopt; }
  // Starts the app through this program and its arguments (the app's executable follows them), such as a
  // bwrap that takes something away from the app. `pid` is then the launcher's.
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Moves the bundle copy into `folder` (made when missing); later starts use it there.
  std::filesystem::path moveBundle(const std::filesystem::path& folder);
  // Runs the app's executable once more, with the same environment and `arguments`, to its end.
  CommandResult runAgain(const std::vector<std::string>& arguments, double limitSeconds = 30.0);

  // Starts the app (the bundle copy when one was made).
  void start();
  pid_t pid() const;
  bool running();
  // Waits for the process to end; its status, or nothing when it did not end within `seconds`.
  std::optional<int> waitForExit(double seconds);
  void signal(int signo);

  const std::filesystem::path& home() const { return homePath_; }
  const std::filesystem::path& scratch() const { return scratch_.path(); }
  std::filesystem::path logDir() const { return home() / ".local/state/Brell_osk"; }
  std::string appLog() const { return readFile(logDir() / "app.log"); }
  std::string boardLog() const { return readFile(logDir() / "board.log"); }
  // What the app printed (GTK and WebKit warnings), for failure messages.
  std::string output() const { return readFile(scratch_ / "output.log"); }
  std::vector<std::string> trace() const;
  bool traced(const std::string& line) const;
  // The first trace line that begins with `prefix`, or empty.
  std::string tracedWith(const std::string& prefix) const;
  bool waitForTrace(const std::string& prefix, double seconds) const;

  // The real board server with the test hook (tests/display/fixtures/board_hook.mjs) loaded: returns the
  // hook's control folder. `command` gives the board page's driver its next command (JSON).
  std::filesystem::path useBoardHook();
  void command(const std::string& json);
  std::vector<std::string> reports() const;
  bool waitForReport(const std::string& prefix, double seconds) const;
  // The first report line that begins with `prefix`, or empty.
  std::string reportWith(const std::string& prefix) const;

  // The visible app window (waits for it).
  std::string windowId(double seconds = 20.0);
  // Whether the main window is still shown.
  bool windowShown();
  // The main window's title as the X server has it.
  std::string windowTitle();
  // A click in the middle of the main window.
  void click();
  // The keystroke into the app's dialog (a visible window of the app other than the main one; waits for it).
  bool dialogKey(const std::string& keys, double seconds = 20.0);
  // Types `text` into the app's dialog.
  bool dialogType(const std::string& text);
  // Keyboard focus to the window and the pointer over it, then the keystroke ("ctrl+2").
  void key(const std::string& keys);
  std::filesystem::path screenshot(const std::string& name);
  // "r,g,b" of one pixel of a screenshot.
  std::string pixel(const std::filesystem::path& image, int x, int y);

 private:
  platform::Environment environment() const;

  TempDir home_{"brell-display-home"};
  std::filesystem::path homePath_;
  TempDir scratch_{"brell-display-files"};
  std::optional<std::filesystem::path> bundle_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> launcher_;
  std::shared_ptr<platform::Process> process_;
  std::string window_;
  std::optional<std::filesystem::path> control_;
  std::string dialogId(double seconds);
};

// POSTs `json` to `url` with curl, with the key of the board there when the app's key file names it; the
// answer's body.
std::string postJson(const std::string& url, const std::string& json);
// GETs `url` with curl (2 s at most), with the key as `postJson` sends it; the answer's body.
std::string getWithKey(const std::string& url);

// How many of `lines` begin with `prefix`.
size_t countWith(const std::vector<std::string>& lines, const std::string& prefix);

// The port in a trace line that names "127.0.0.1:<port>", or 0.
int portOf(const std::string& traceLine);

// The parent of process `pid` (0 when it is gone).
pid_t parentOf(pid_t pid);

// The WebKit web processes that descend from `app` (through the sandbox launcher).
std::vector<pid_t> webProcessesOf(pid_t app);

// The board servers (processes running the board's server script) that descend from `app`.
std::vector<pid_t> boardProcessesOf(pid_t app);

}  // namespace testing_support
