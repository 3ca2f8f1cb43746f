#pragma once
// Shared fixtures of the update tests: a fake app bundle that Bundle_ answers for, property lists, tree
// digests.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/bundle.h"
#include "tests/support/test_env.h"
#include "update/updater.h"

namespace updater_test {

inline std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// An Info.plist with string values, one key and its value per line (what the stand-in PlistBuddy reads).
inline std::string plist(const std::map<std::string, std::string>& values) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : values) {
    text += "\t<key>" + xmlEscaped(key) + "</key><string>" + xmlEscaped(value) + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

// Writes an app bundle at `app`: Info.plist (version and identifier, each left out when absent), the
// executable
// (`executable` as its script text) and, when given, Resources/node/bin/node.
inline void writeBundle(const std::filesystem::path& app, std::optional<std::string> version,
                        std::optional<std::string> identifier, const std::string& executable,
                        const std::optional<std::string>& node = std::nullopt) {
  std::map<std::string, std::string> values{{"CFBundleName", "Brell_osk"}};
  if (version) values["CFBundleShortVersionString"] = *version;
  if (identifier) values["CFBundleIdentifier"] = *identifier;
  testing_support::writeFile(app / "Contents/Info.plist", plist(values));
  testing_support::writeFile(app / "Contents/MacOS/Brell_osk", executable, 0755);
  if (node) testing_support::writeFile(app / "Contents/Resources/node/bin/node", *node, 0755);
}

// Makes Bundle_ answer for `app` while it lives.
class BundleOverride {
 public:
  explicit BundleOverride(const std::filesystem::path& app) { Bundle_::overrideBundlePath(app); }
  ~BundleOverride() { Bundle_::overrideBundlePath(std::nullopt); }
  BundleOverride(const BundleOverride&) = delete;
  BundleOverride& operator=(const BundleOverride&) = delete;
};

// Every entry below `root` with its kind, permissions and content (or link target): equal texts mean
// byte-identical trees. Empty when `root` does not exist.
inline std::string treeDigest(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return "";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = fs::relative(it->path(), root).string();
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string line = rel + " mode=" + std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(info.st_mode)) {
      line += " " + testing_support::readFile(it->path());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "root";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

}  // namespace updater_test

namespace updater_test {

// A running app "Brell_osk.app" of version 1.0.0 under <tmp>/Apps whose bundled "node" is a fake CLI, and a
// state folder in BRELL_OSK_HOME with version 1.1.0 staged. The fake CLI records its arguments and
// environment and prints <tmp>/answer.
class FakeApp {
 public:
  static constexpr const char* identifier = "com.example.brell";

  FakeApp()
      : stateHome_("BRELL_OSK_HOME", (tmp_ / "state").string()),
        nodeOptions_("NODE_OPTIONS", "--require /nonexistent.js"),
        nodePath_("NODE_PATH", "/nonexistent"),
        bundle_(app()) {
    writeBundle(app(), "1.0.0", identifier, "#!/bin/sh\n", cli("cat '" + (tmp_ / "answer").string() + "'"));
    stage("1.1.0");
  }

  const testing_support::TempDir& tmp() const { return tmp_; }
  std::filesystem::path app() const { return tmp_ / "Apps/Brell_osk.app"; }
  std::filesystem::path update() const { return tmp_ / "state/app-update"; }
  std::filesystem::path dmg(const std::string& version) const {
    return update() / "staging" / version / ("Brell_osk-" + version + std::string(Updater::artifactSuffix));
  }

  // The fake CLI's script: records, then runs `body`.
  std::string cli(const std::string& body) const {
    auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > " +
           q(tmp_ / "cli-args") +
           "\n"
           "printf 'NODE_OPTIONS=%s\\nNODE_PATH=%s\\nBRELL_OSK_HOME=%s\\n' \"${NODE_OPTIONS-unset}\" "
           "\"${NODE_PATH-unset}\" \"${BRELL_OSK_HOME-unset}\" > " +
           q(tmp_ / "cli-env") + "\n" + body + "\n";
  }
  void setCli(const std::string& body) const {
    testing_support::writeFile(app() / "Contents/Resources/node/bin/node", cli(body), 0755);
  }
  void answer(const std::string& json) const { testing_support::writeFile(tmp_ / "answer", json); }
  bool cliRan() const { return std::filesystem::exists(tmp_ / "cli-args"); }

  // Puts a disk image for `version` into the staging folder and names it in staged.json.
  void stage(const std::string& version) const {
    testing_support::writeFile(dmg(version), "disk image " + version);
    testing_support::writeFile(update() / "staged.json",
                               R"({"version":")" + version + R"(","dmg":")" + dmg(version).string() + "\"}");
  }

 private:
  testing_support::TempDir tmp_;
  testing_support::ScopedEnv stateHome_, nodeOptions_, nodePath_;
  BundleOverride bundle_;
};

// Runs `body` in a forked child process and returns the text it produced (a few kilobytes at most), or
// nothing when the child did not end within `deadline`: it is then killed. The child is reaped before this
// returns, so an install helper waiting for it sees it gone.
inline std::optional<std::string> inChildWithin(const std::function<std::string()>& body,
                                                std::chrono::seconds deadline) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string result = body();
    ssize_t ignored = ::write(channel[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(channel[1]);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(channel[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string result;
  char chunk[512];
  for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;)
    result.append(chunk, static_cast<size_t>(n));
  ::close(channel[0]);
  return result;
}

// The same without a deadline that a working step could meet.
inline std::string inChildProcess(const std::function<std::string()>& body) {
  return inChildWithin(body, std::chrono::seconds(150)).value_or("the child did not end");
}

}  // namespace updater_test
