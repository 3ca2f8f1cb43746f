// The app on a full disk: the board still starts with the work a crash left running, the window says what
// keeps it from saving, and the data file is left as it was. A small tmpfs of the test's own is the disk;
// where this account may not mount one (an ordinary user), the test is skipped.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"
#include "tests/support/small_disk.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

TEST(AppDisk, OnAFullDiskTheBoardStartsAndTheWindowSaysTheDiskIsFull) {
  AppUnderTest app;
  auto data = app.home() / ".local/share/Brell OSK";
  SmallDisk disk(data);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (not root)";
  const std::string before =
      R"({"projects":[{"slug":"p","name":"p","path":"/tmp"}],)"
      R"("tasks":[{"id":"t","kind":"task","state":"running","title":"left running","project":"p"}]})";
  writeFile(data / "board-data.json", before);
  disk.fill();

  app.useBoardHook();
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  ASSERT_TRUE(app.waitForReport("driver at ", 30)) << app.boardLog();
  const std::string said = "notice The disk is full: changes are not saved until it can write again.";
  // The page draws its notice once its first data has come.
  bool shown = waitUntil(
      [&] {
        app.command(R"({"cmd":"notice"})");
        return waitUntil([&] { return app.reportWith("notice The") == said; }, 1);
      },
      20);
  EXPECT_TRUE(shown) << testing::PrintToString(app.reports());

  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
  EXPECT_EQ(readFile(data / "board-data.json"), before) << "nothing could be written";
}

}  // namespace
}  // namespace testing_support
