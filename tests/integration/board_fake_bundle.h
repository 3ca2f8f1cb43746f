#pragma once
// A throwaway app bundle whose runtime, server and CLI are small scripts written by the test. While it
// exists, Bundle_ answers for it.

#include <filesystem>
#include <string>

#include "board/bundle.h"
#include "tests/support/test_env.h"

namespace testing_support {

class FakeBundle {
 public:
  FakeBundle() : dir_("brell-bundle") {
    std::filesystem::create_directories(bundle() / "Contents" / "MacOS");
    std::filesystem::create_directories(resources());
    Bundle_::overrideBundlePath(bundle());
  }
  ~FakeBundle() { Bundle_::overrideBundlePath(std::nullopt); }
  FakeBundle(const FakeBundle&) = delete;
  FakeBundle& operator=(const FakeBundle&) = delete;

  std::filesystem::path bundle() const { return dir_ / "Brell_osk.app"; }
  std::filesystem::path resources() const { return bundle() / "Contents" / "Resources"; }
  std::filesystem::path folder() const { return dir_.path(); }

  // The runtime: a /bin/sh script with this body.
  void setNode(const std::string& body) {
    writeFile(resources() / "node" / "bin" / "node", "#!/bin/sh\n" + body, 0755);
  }
  // The runtime hands over to the real Node.js, which runs `serverScript` as the board server.
  void setNodeServer(const std::string& serverScript) {
    setNode("exec '" + realNode().string() + "' \"$@\"\n");
    writeFile(resources() / "brell-osk" / "board" / "packages" / "board" / "server.mjs", serverScript);
  }

  static std::filesystem::path realNode() {
    return bundleDir() / "Contents" / "Resources" / "node" / "bin" / "node";
  }

 private:
  TempDir dir_;
};

// Whether no live process has this id (a zombie that nobody reaped counts as gone).
inline bool processGone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

}  // namespace testing_support
