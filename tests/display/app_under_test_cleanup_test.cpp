// The app under test leaves nothing behind when the test ends with the app still running, as a failing test
// does: not even a board server that ignores SIGTERM and runs from no folder of the test's.

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

TEST(AppUnderTestCleanup, ABoardServerThatIgnoresSigtermEndsWithTheApp) {
  ProcessId board;
  fs::path home;
  fs::path scratch;
  {
    AppUnderTest app;
    auto pidFile = app.scratch() / "board.pid";
    // The server notes its id, leaves the test's folders and becomes a loop that only SIGKILL ends; it never
    // answers, so the app is still waiting for it when the test ends.
    app.fakeRuntime("case \"$1\" in *server.mjs) ;; *) exit 1 ;; esac\necho $$ > '" + pidFile.string() +
                    ".new' && mv '" + pidFile.string() + ".new' '" + pidFile.string() +
                    "'\ncd /\nexec /bin/sh -c \"trap '' TERM; while :; do /bin/sleep 0.1; done\"\n");
    app.start();
    ASSERT_TRUE(waitUntil([&] { return !readFile(pidFile).empty(); }, 30)) << app.output();
    board = ProcessId::of(std::stoi(readFile(pidFile)));
    ASSERT_TRUE(board.alive());
    ASSERT_TRUE(app.running());
    home = app.home();
    scratch = app.scratch();
  }
  EXPECT_FALSE(board.alive());
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace testing_support
