/*
 * Checks which folders hold the sockets named in D-Bus addresses, and which of those folders is
 * the first one missing. An address can list several transports split by ";", and each "path" key
 * gives the folder above its socket, wherever the key stands among the others.
 */
#include "platform/glib/bus_folders.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using platform::gtk::missingSandboxBusFolder;
using platform::gtk::sandboxBusFolders;

TEST(SandboxBusFolders, AreTheSocketFoldersAsWrittenWithoutUnescaping) {
  const std::vector<std::pair<std::string, std::vector<fs::path>>> cases = {
      {"unix:path=/run/user/1000/bus", {"/run/user/1000"}},
      {"unix:path=/run/user/1000/bus,guid=0123abcd", {"/run/user/1000"}},
      // The accessibility bus under a home with a space, a quote and a "$": the escapes stay.
      {"unix:path=/tmp/ho%20me%27%24x/.cache/at-spi/bus_0,guid=1", {"/tmp/ho%20me%27%24x/.cache/at-spi"}},
      {"unix:guid=1,path=/a/b/sock", {"/a/b"}},
      {"tcp:host=127.0.0.1,port=1;unix:path=/a/b/sock", {"/a/b"}},
      {"unix:path=/a/one;unix:path=/b/two", {"/a", "/b"}},
      {"unix:abstract=/tmp/dbus-xyz,guid=1", {}},
      {"disabled:", {}},
      {"", {}},
  };
  for (const auto& [address, folders] : cases) {
    EXPECT_EQ(sandboxBusFolders(address), folders) << address;
  }
}

// Addresses are taken in order, and those without a socket folder, such as abstract ones, are
// passed over. The folder itself is tested, not the socket: "bus" is never created in the present
// one. A plain file where the folder should be counts as missing.
TEST(SandboxBusFolders, TheFirstMissingOneTurnsTheSandboxOff) {
  testing_support::TempDir dir;
  auto present = "unix:path=" + (dir / "bus").string();
  auto gone = "unix:path=" + (dir / "runtime/at-spi/bus").string();
  testing_support::writeFile(dir / "file/x", "");
  auto notAFolder = "unix:path=" + (dir / "file/x/bus").string();

  EXPECT_FALSE(missingSandboxBusFolder({}).has_value());
  EXPECT_FALSE(missingSandboxBusFolder({present, "unix:abstract=/x", "disabled:"}).has_value());
  EXPECT_EQ(missingSandboxBusFolder({present, gone}), dir / "runtime/at-spi");
  EXPECT_EQ(missingSandboxBusFolder({notAFolder}), dir / "file/x");
}
