#pragma once
// A release feed on this machine for the update tests: a test release key made with scripts/release-feed.mjs,
// a bundle copy that trusts it and looks for its feed on a loopback server, and that server
// (tests/display/fixtures/release_server.mjs) serving a folder.

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/process_guard.h"
#include "tests/support/test_env.h"

namespace testing_support {

inline std::filesystem::path realNode() {
  return bundleDir() / "Contents/Resources/node/bin/node";
}

// Makes a release key pair at `privateKey`; returns the public key as Info.plist holds it.
inline std::string makeReleaseKey(const std::filesystem::path& privateKey) {
  auto made =
      run(realNode(), {(sourceDir() / "scripts/release-feed.mjs").string(), "keygen", privateKey.string()});
  std::string key = made.out;
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

// Sets string values of an Info.plist by key.
inline void setPlistStrings(const std::filesystem::path& plist,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text = readFile(plist);
  for (const auto& [key, value] : values) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("<key>" + key + "</key>\\s*<string>([^<]*)</string>")))
      continue;
    // Spliced by position: a value such as "99.0.0" would read as a group number in a replacement pattern.
    text.replace(static_cast<size_t>(found.position(1)), static_cast<size_t>(found.length(1)), value);
  }
  writeFile(plist, text);
}

class ReleaseServer {
 public:
  // Serves `folder`; archives go out in 64 KiB pieces `pauseMs` apart.
  explicit ReleaseServer(const std::filesystem::path& folder, int pauseMs = 0) {
    platform::SpawnOptions options;
    options.executable = realNode();
    options.arguments = {(sourceDir() / "tests/display/fixtures/release_server.mjs").string(),
                         folder.string(), (dir_ / "port").string(), std::to_string(pauseMs)};
    std::error_code error;
    process_ = ProcessGuard(platform::Process::spawn(options, error));
    for (int i = 0; i < 200 && process_ && readFile(dir_ / "port").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string port = readFile(dir_ / "port");
    base_ = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  const std::string& base() const { return base_; }
  std::string requests() const { return readFile(dir_ / "port.requests"); }

 private:
  TempDir dir_{"brell-release-server"};
  ProcessGuard process_;
  std::string base_;
};

}  // namespace testing_support
