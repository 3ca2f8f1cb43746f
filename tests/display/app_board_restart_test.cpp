// The board ending under the real app, in a real window, against the real bundled board server: killed, it
// comes back on a new port and the view shows the same page again; a board that cannot stay up is left
// alone while the app quits.

#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"
#include "tests/integration/board_fake_bundle.h"

namespace testing_support {
namespace {

constexpr const char* loaded = "board load finished http://127.0.0.1:";

std::string curl(int port, const std::string& path) {
  return getWithKey("http://127.0.0.1:" + std::to_string(port) + path);
}

// The index of the last trace line equal to `line`, or -1.
long lastIndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (long i = static_cast<long>(lines.size()) - 1; i >= 0; --i) {
    if (lines[static_cast<size_t>(i)] == line) return i;
  }
  return -1;
}

TEST(AppBoardRestart, AKilledBoardComesBackAndTheViewShowsTheSamePageAgain) {
  AppUnderTest app;
  app.useBoardHook();
  app.setEnv("G_DEBUG", "fatal-criticals");
  app.start();
  ASSERT_TRUE(app.waitForTrace(loaded, 40)) << app.boardLog();
  int port = portOf(app.tracedWith(loaded));
  ASSERT_TRUE(app.waitForReport("driver at ", 20));

  // A project with a task that runs, shown at a route of its own.
  auto folder = app.home() / "work";
  std::filesystem::create_directories(folder);
  auto base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_NE(
      postJson(base + "/api/projects/register", "{\"path\":\"" + folder.string() + "\"}").find("\"slug\""),
      std::string::npos);
  ASSERT_NE(postJson(base + "/api/tasks", R"({"title":"long job","project":"work","seconds":3600})")
                .find("running"),
            std::string::npos);
  const std::string page = "/?project=work#/ledger";
  app.command(R"({"cmd":"go","url":")" + page + "\"}");
  ASSERT_TRUE(app.waitForTrace(loaded + std::to_string(port) + page, 20))
      << testing::PrintToString(app.trace());

  // The start picture has gone: the window's label tells about the restart.
  ASSERT_TRUE(app.waitForTrace("start removed", 40)) << testing::PrintToString(app.trace());
  auto boards = boardProcessesOf(app.pid());
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(::kill(boards[0], SIGKILL), 0);

  // Back on a new port, at the same page, with the driver of the new page running there.
  std::string back;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& line : app.trace()) {
          if (line.rfind(loaded, 0) == 0 && portOf(line) != port && line.find(page) != std::string::npos)
            back = line;
        }
        return !back.empty();
      },
      30))
      << testing::PrintToString(app.trace()) << app.appLog();
  int newPort = portOf(back);
  EXPECT_EQ(back, loaded + std::to_string(newPort) + page);
  EXPECT_TRUE(app.waitForReport("driver at http://127.0.0.1:" + std::to_string(newPort) + page, 20));

  EXPECT_NE(app.appLog().find(" board: ended by itself (exit 9); restart 1 of 3 in 0.5 s\n"),
            std::string::npos)
      << app.appLog();
  auto trace = app.trace();
  long restarting = lastIndexOf(trace, "label text Restarting the board…");
  ASSERT_GE(restarting, 0) << testing::PrintToString(trace);
  EXPECT_GT(lastIndexOf(trace, "board hidden"), -1);
  EXPECT_GT(lastIndexOf(trace, "board shown"), restarting);
  EXPECT_GT(lastIndexOf(trace, "label hidden"), restarting);

  // The new board answers and the old port does not; the killed board's task is stopped, and its output
  // stays in the log beside the new board's.
  EXPECT_NE(curl(newPort, "/api/version").find("\"version\""), std::string::npos);
  EXPECT_EQ(curl(port, "/api/version"), "");
  EXPECT_NE(curl(newPort, "/api/work").find("\"state\":\"stopped\""), std::string::npos)
      << curl(newPort, "/api/work");
  auto boardLog = app.boardLog();
  EXPECT_NE(boardLog.find("listening on http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
  EXPECT_NE(boardLog.find("listening on http://127.0.0.1:" + std::to_string(newPort) + "/"),
            std::string::npos);
  auto now = boardProcessesOf(app.pid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], boards[0]);

  // The page at the new origin counts its work for the quit question.
  ASSERT_NE(postJson("http://127.0.0.1:" + std::to_string(newPort) + "/api/tasks",
                     R"({"title":"another","project":"work","seconds":3600})")
                .find("running"),
            std::string::npos);
  app.key("ctrl+q");
  ASSERT_TRUE(app.waitForTrace("alert Quit while 1 agent is working?", 20))
      << testing::PrintToString(app.trace());
  ASSERT_TRUE(app.dialogKey("Escape"));
  ASSERT_TRUE(app.waitForTrace("alert answered", 10));
  app.signal(SIGTERM);
  ASSERT_TRUE(app.waitForExit(30).has_value());
  EXPECT_TRUE(processGone(now[0]));
}

TEST(AppBoardRestart, QuitWhileARestartWaitsLeavesNothingRunning) {
  AppUnderTest app;
  app.copyBundle();
  // The first board runs; every later one ends at once. The CLI runs (the plugin's activation) pass.
  auto starts = app.scratch() / "starts";
  auto realNode = bundleDir() / "Contents/Resources/node/bin/node";
  app.fakeRuntime("case \"$1\" in *server.mjs)\n  echo $$ >> '" + starts.string() + "'\n  [ \"$(wc -l < '" +
                  starts.string() + "')\" -gt 1 ] && exit 5\nesac\nexec '" + realNode.string() +
                  "' \"$@\"\n");
  app.start();
  ASSERT_TRUE(app.waitForTrace(loaded, 40)) << app.boardLog() << app.appLog();
  int port = portOf(app.tracedWith(loaded));
  auto boards = boardProcessesOf(app.pid());
  ASSERT_EQ(boards.size(), 1u);
  ASSERT_EQ(::kill(boards[0], SIGKILL), 0);

  // Two quick restarts end at once; the third waits 5 s, and the app quits meanwhile without asking.
  ASSERT_TRUE(waitUntil(
      [&] {
        return app.appLog().find("board: ended by itself (exit 5); restart 3 of 3 in 5 s") !=
               std::string::npos;
      },
      30))
      << app.appLog();
  app.key("ctrl+q");
  auto status = app.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the app did not quit";
  EXPECT_EQ(*status, 0);
  auto trace = app.trace();
  EXPECT_EQ(countWith(trace, "alert "), 0u) << testing::PrintToString(trace);

  auto log = app.appLog();
  auto restart = log.find("restart 3 of 3");
  auto update = log.find(" update on quit: ");
  ASSERT_NE(update, std::string::npos) << log;
  EXPECT_GT(update, restart);
  std::istringstream pids(readFile(starts));
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(processGone(pid)) << pid;
  EXPECT_EQ(count, 3) << "the first board and two restarts, nothing after the quit";
  EXPECT_EQ(curl(port, "/api/version"), "");
}

}  // namespace
}  // namespace testing_support
