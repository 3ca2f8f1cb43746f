#pragma once
// Runs the install helper scripts for real with /bin/sh. The Linux one runs with this machine's tools; the
// macOS one against stand-ins for the macOS tools that it calls.
//
// Layout below one temporary folder T:
//   bin/        stand-ins, first on PATH: hdiutil (a "disk image" is a tar file, "mounted" by unpacking it),
//               ditto, codesign (a signature is the file Contents/_CodeSignature/valid), PlistBuddy (reads
//               the one-line-per-key plists of updater_fixture.h), xattr, open (starts the app's executable
//               with only PATH and the --env values), sleep (fast), mv (fails for the source named in
//               T/fail-mv), rm (fails for an argument named in T/fail-rm)
//   home/       HOME, with Library/Logs/Brell_osk (macOS) or .local/state/Brell_osk (Linux) for update.log
//   state/      BRELL_OSK_HOME; the update folder is state/app-update
//   Apps/       the installed app
//   image/      the tree packed into the disk image (a tar file) or the release archive (a .tar.gz)
//   tmp/        TMPDIR
//   calls.log   one line per stand-in call; launches.log one line per start of a fake app
// BRELL_OSK_PLISTBUDDY names T/bin/PlistBuddy in place of /usr/libexec/PlistBuddy.
//
// Whatever the test's outcome, the processes that run from T (the helper, the apps it opened in sessions of
// their own, the stand-ins) are ended when the fixture goes, before T is removed (testing_support::TempDir).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/integration/updater_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace install_helper_test {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

inline std::string sq(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Runs `command` with /bin/sh -c and returns its standard output.
inline std::string shell(const std::string& command) {
  platform::SpawnOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", command};
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) return "";
  testing_support::waitForExit(*process);
  return testing_support::readOutput(*process);
}

// The text of a fake app's executable: it notes its start and, when `writesMarker`, writes the started marker
// of `version` where the app would; with `hangs` (or the argument "stay") it keeps running until killed.
inline std::string fakeAppExecutable(const fs::path& launches, const std::string& version, bool writesMarker,
                                     bool hangs) {
  std::string text = "#!/bin/sh\nprintf '%s\\n' \"run " + version +
                     " HOME=${HOME-unset} BRELL_OSK_HOME=${BRELL_OSK_HOME-unset} $*\" >> " + sq(launches) +
                     "\n";
  if (writesMarker) {
    text +=
        "if [ -n \"$BRELL_OSK_HOME\" ]; then D=\"$BRELL_OSK_HOME\"; else D=\"$HOME/.brell_osk\"; fi\n"
        "touch \"$D/app-update/started-" +
        version + "\"\n";
  }
  text += std::string("if [ \"$1\" = stay ]") + (hangs ? " || true" : "") +
          "; then while :; do /bin/sleep 0.1; done; fi\n";
  return text;
}

enum class Kind { MacOS, Linux };

class HelperFixture {
 public:
  static constexpr const char* bid = "com.example.brell";

  explicit HelperFixture(Kind kind = Kind::MacOS) : kind_(kind) {
    writeStandIns();
    fs::create_directories(updateLog().parent_path());
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(update() / "staging");
    installApp(tmp_ / "Apps/Brell_osk.app", "1.0.0", bid);
    packImage("1.1.0", bid, true, fakeAppExecutable(launches(), "1.1.0", true, false));
    writeFile(update() / "staged.json", R"({"version":"1.1.0","dmg":")" + dmg().string() + "\"}");
  }

  const testing_support::TempDir& tmp() const { return tmp_; }
  fs::path home() const { return tmp_ / "home"; }
  fs::path stateHome() const { return tmp_ / "state"; }
  fs::path update() const {
    return stateHome_ ? stateHome() / "app-update" : home() / ".brell_osk/app-update";
  }
  fs::path launches() const { return tmp_ / "launches.log"; }
  fs::path calls() const { return tmp_ / "calls.log"; }
  fs::path updateLog() const {
    return kind_ == Kind::MacOS ? home() / "Library/Logs/Brell_osk/update.log"
                                : home() / ".local/state/Brell_osk/update.log";
  }
  Kind kind() const { return kind_; }
  fs::path apps() const { return tmp_ / "Apps"; }

  // The disk image that is handed to the helper (its default place; tests may point elsewhere).
  fs::path dmg() const {
    return update() / (kind_ == Kind::MacOS ? "staging/1.1.0/Brell_osk-1.1.0.dmg"
                                            : "staging/1.1.0/Brell_osk-1.1.0.tar.gz");
  }
  std::string sha512() const { return sha512Of(dmg()); }

  static std::string sha512Of(const fs::path& file) {
    auto out = shell("sha512sum " + sq(file) + " | cut -d' ' -f1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // An installed app bundle at `at` whose executable notes its starts (and stays with the argument "stay").
  void installApp(const fs::path& at, const std::string& version, const std::string& identifier) const {
    updater_test::writeBundle(at, version, identifier, fakeAppExecutable(launches(), version, false, false));
    writeFile(at / "Contents/Resources/board.txt", "board of " + version);
  }

  // Packs a Brell_osk.app of `version` and `identifier` into the download at dmg(), replacing what was
  // there. `change` may alter the tree before it is packed.
  void packImage(const std::string& version, const std::string& identifier, bool signedApp,
                 const std::string& executable, const std::string& topName = "Brell_osk.app",
                 const std::function<void(const fs::path& app)>& change = {}) const {
    fs::path image = tmp_ / "image";
    fs::remove_all(image);
    updater_test::writeBundle(image / topName, version, identifier, executable);
    writeFile(image / topName / "Contents/Resources/board.txt", "board of " + version);
    fs::create_symlink("board.txt", image / topName / "Contents/Resources/board-link.txt");
    if (signedApp) writeFile(image / topName / "Contents/_CodeSignature/valid", "");
    if (change) change(image / topName);
    fs::create_directories(dmg().parent_path());
    fs::remove_all(dmg());
    pack(sq(topName));
  }
  // Packs the members named by `members` (shell words, relative to T/image) into the download as they are.
  void pack(const std::string& members) const {
    fs::remove_all(dmg());
    shell("tar -c" + std::string(kind_ == Kind::Linux ? "zP" : "") + "f " + sq(dmg()) + " -C " +
          sq(tmp_ / "image") + " " + members);
  }
  // The digest of the app that the disk image holds, for comparison with what got installed.
  std::string imageAppDigest() const { return updater_test::treeDigest(tmp_ / "image/Brell_osk.app"); }

  void withoutStateHome() {
    fs::path before = update();
    stateHome_ = false;
    fs::create_directories(update().parent_path());
    fs::rename(before, update());
    writeFile(update() / "staged.json", R"({"version":"1.1.0","dmg":")" + dmg().string() + "\"}");
  }

  struct Run {
    int status = -1;
    std::string output;
  };

  // Runs the helper as the app would start it, for the app at `app`, with PID an already ended process unless
  // given. Waits for the helper to end.
  Run run(const fs::path& app, std::optional<std::string> sum = std::nullopt,
          std::optional<fs::path> disk = std::nullopt, std::optional<fs::path> stateFolder = std::nullopt,
          std::optional<pid_t> pid = std::nullopt) const {
    auto process = start(app, sum.value_or(sha512()), disk.value_or(dmg()), stateFolder.value_or(update()),
                         pid.value_or(endedPid()));
    Run result;
    if (!process) return result;
    process->waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(120));
    result.status = testing_support::terminationStatus(*process).value_or(-1);
    result.output = testing_support::readOutput(*process);
    return result;
  }

  std::shared_ptr<platform::Process> start(const fs::path& app, const std::string& sum, const fs::path& disk,
                                           const fs::path& stateFolder, pid_t pid) const {
    writeFile(tmp_ / "install-helper.sh",
              std::string(kind_ == Kind::MacOS ? Updater::helperMacOS : Updater::helperLinux), 0700);

    auto env = platform::Environment::current();
    env.set("PATH", (tmp_ / "bin").string() + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
    env.set("BRELL_OSK_PLISTBUDDY", (tmp_ / "bin/PlistBuddy").string());
    env.remove("XDG_STATE_HOME");
    for (const auto& [name, value] : extraEnv_) env.set(name, value);
    env.set("HOME", home().string());
    env.set("TMPDIR", tmpdir_.string());
    if (stateHome_) {
      env.set("BRELL_OSK_HOME", stateHome().string());
    } else {
      env.remove("BRELL_OSK_HOME");
    }
    platform::SpawnOptions options;
    options.executable = "/bin/sh";
    options.arguments = {(tmp_ / "install-helper.sh").string(),
                         std::to_string(pid),
                         app.string(),
                         disk.string(),
                         "1.1.0",
                         stateFolder.string(),
                         sum,
                         bid};
    options.environment = env;
    options.standardOutput = platform::SpawnOptions::Stream::Pipe;
    options.standardError = platform::SpawnOptions::Stream::Pipe;
    options.detach = detach_;
    std::error_code error;
    return platform::Process::spawn(options, error);
  }

  // Runs the helper in a session (and process group) of its own, as the app starts it.
  void setDetached() { detach_ = true; }
  void setTmpdir(const fs::path& dir) { tmpdir_ = dir; }
  void setEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }
  fs::path tmpdir() const { return tmpdir_; }

  // The process id of a child that has ended and been reaped.
  static pid_t endedPid() {
    platform::SpawnOptions options;
    options.executable = "/bin/true";
    std::error_code error;
    auto process = platform::Process::spawn(options, error);
    testing_support::waitForExit(*process);
    return process->pid();
  }

  nlohmann::json failed() const {
    return nlohmann::json::parse(readFile(update() / "failed.json"), nullptr, false);
  }

 private:
  void writeStandIns() const {
    fs::path bin = tmp_ / "bin";
    std::string log = "printf '%s\\n' \"$(basename \"$0\") $*\" >> " + sq(calls()) + "\n";
    writeFile(bin / "hdiutil",
              "#!/bin/sh\n" + log +
                  "case \"$1\" in\n"
                  "  attach)\n"
                  "    [ \"$2 $3 $4 $5\" = \"-nobrowse -readonly -noautoopen -mountpoint\" ] || exit 2\n"
                  "    [ -d \"$6\" ] && tar -xf \"$7\" -C \"$6\" 2>/dev/null ;;\n"
                  "  detach) [ \"$3\" = -quiet ] ;;\n"
                  "  *) exit 2 ;;\n"
                  "esac\n",
              0755);
    writeFile(bin / "ditto", "#!/bin/sh\n" + log + "[ -d \"$1\" ] && cp -R \"$1\" \"$2\"\n", 0755);
    writeFile(bin / "codesign",
              "#!/bin/sh\n" + log +
                  "[ \"$1 $2 $3\" = \"--verify --deep --strict\" ] && [ -f "
                  "\"$4/Contents/_CodeSignature/valid\" ]\n",
              0755);
    writeFile(bin / "xattr", "#!/bin/sh\n" + log, 0755);
    // Reads "<key>K</key><string>V</string>" with V spanning lines; prints V as PlistBuddy prints a string.
    writeFile(bin / "PlistBuddy",
              "#!/bin/sh\n" + log +
                  "case \"$2\" in 'Print :'*) key=${2#Print :} ;; *) exit 1 ;; esac\n"
                  "[ \"$1\" = -c ] && [ -f \"$3\" ] || exit 1\n"
                  "grep -q \"<key>$key</key>\" \"$3\" || exit 1\n"
                  "tr '\\n' '\\001' < \"$3\" | sed -n "
                  "\"s|.*<key>$key</key><string>\\([^<]*\\)</string>.*|\\1|p\" |\n"
                  "  tr '\\001' '\\n' | sed 's/&lt;/</g; s/&gt;/>/g; s/&amp;/\\&/g'\n",
              0755);
    // Like open(1), the app gets no environment of the caller's: only PATH and what --env names.
    writeFile(bin / "open",
              "#!/bin/sh\n" + log + "if [ \"$1\" = --env ] && [ -f " + sq(tmp_ / "open-refuses-env") +
                  " ]; then exit 1; fi\n"
                  "for last in \"$@\"; do :; done\n"
                  "[ -x \"$last/Contents/MacOS/Brell_osk\" ] || exit 1\n"
                  "(\n"
                  "  for v in $(env | sed -n 's/^\\([A-Za-z_][A-Za-z0-9_]*\\)=.*/\\1/p'); do\n"
                  "    [ \"$v\" = PATH ] || unset \"$v\" 2>/dev/null\n"
                  "  done\n"
                  "  while [ \"$1\" = --env ]; do export \"$2\"; shift 2; done\n"
                  "  exec \"$1/Contents/MacOS/Brell_osk\" </dev/null >/dev/null 2>&1\n"
                  ") &\n",
              0755);
    writeFile(bin / "sleep", "#!/bin/sh\nexec /bin/sleep 0.01\n", 0755);
    // mv fails when its source (the first argument that is no option) is named in T/fail-mv; rm fails,
    // deleting nothing, when any of its arguments is named in T/fail-rm.
    writeFile(bin / "mv",
              "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -*) ;; *) src=$a; break ;; esac; done\n"
              "if [ -f " +
                  sq(tmp_ / "fail-mv") + " ] && [ \"$src\" = \"$(cat " + sq(tmp_ / "fail-mv") +
                  ")\" ]; then exit 1; fi\nexec /bin/mv \"$@\"\n",
              0755);
    writeFile(bin / "rm",
              "#!/bin/sh\nif [ -f " + sq(tmp_ / "fail-rm") +
                  " ]; then\n  for a in \"$@\"; do\n"
                  "    [ \"$a\" = \"$(cat " +
                  sq(tmp_ / "fail-rm") +
                  ")\" ] && exit 1\n  done\nfi\n"
                  "exec /bin/rm \"$@\"\n",
              0755);
  }

  Kind kind_;
  testing_support::TempDir tmp_{"brell-helper"};
  std::map<std::string, std::string> extraEnv_;
  bool stateHome_ = true;
  bool detach_ = false;
  fs::path tmpdir_ = tmp_ / "tmp";
};

// The ids of the processes whose command line matches `pattern` (pgrep -f, run directly so that no shell's
// own command line matches).
inline std::string pgrep(const std::string& pattern) {
  platform::SpawnOptions options;
  options.executable = "/usr/bin/pgrep";
  options.arguments = {"-f", pattern};
  options.standardOutput = platform::SpawnOptions::Stream::Pipe;
  std::error_code error;
  auto process = platform::Process::spawn(options, error);
  if (!process) return "pgrep failed";
  testing_support::waitForExit(*process);
  return testing_support::readOutput(*process);
}

// Waits until no process runs `executable` (the stand-in open starts apps in the background).
inline bool noneRunning(const fs::path& executable) {
  for (int i = 0; i < 100; ++i) {
    if (pgrep(executable.string()).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace install_helper_test
