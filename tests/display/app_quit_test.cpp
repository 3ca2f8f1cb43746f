// Quitting the real app under X against the real bundled board server: the question with the page's count of
// running tasks, what Return, Escape and "Quit" do, the close button, a board that fails or never answers,
// and SIGTERM. Tasks are started through the board's own interface; the question is read from the UI trail
// and answered with keystrokes.

#include <csignal>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

constexpr const char* informative =
    " | Quitting stops the board. Running work stops with it and can be started again later. [Cancel, Quit]";

int startBoard(AppUnderTest& app) {
  app.start();
  if (!app.waitForTrace("board load finished http://127.0.0.1:", 40)) return 0;
  return portOf(app.tracedWith("board load finished http://127.0.0.1:"));
}

// Registers a project folder and starts `count` tasks in it that run for an hour.
void startTasks(AppUnderTest& app, int port, int count) {
  auto folder = app.home() / "work";
  std::filesystem::create_directories(folder);
  auto base = "http://127.0.0.1:" + std::to_string(port);
  auto registered = postJson(base + "/api/projects/register", "{\"path\":\"" + folder.string() + "\"}");
  ASSERT_NE(registered.find("\"slug\":\"work\""), std::string::npos) << registered;
  for (int i = 0; i < count; ++i) {
    auto task = postJson(base + "/api/tasks", R"({"title":"long job","project":"work","seconds":3600})");
    ASSERT_NE(task.find("\"state\":\"running\""), std::string::npos) << task;
  }
}

size_t traceCount(AppUnderTest& app, const std::string& line) {
  auto lines = app.trace();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool waitForTraceCount(AppUnderTest& app, const std::string& line, size_t count, double seconds) {
  return waitUntil([&] { return traceCount(app, line) >= count; }, seconds);
}

void expectStoppedBeforeTheUpdateStep(AppUnderTest& app, int port) {
  auto status = app.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the app did not quit";
  EXPECT_EQ(*status, 0);
  auto log = app.appLog();
  EXPECT_EQ(log.find(" update on quit: "), log.rfind(" update on quit: ")) << log;
  EXPECT_NE(log.find(" update on quit: "), std::string::npos) << log;
  // The board saw its end before the app wrote the update step's line.
  EXPECT_TRUE(app.waitForReport("board exit", 5));
  EXPECT_EQ(app.reportWith("board exit"), "board exit; update line before: no");
  EXPECT_NE(app.boardLog().find("board server stopped (SIGTERM)"), std::string::npos) << app.boardLog();
  EXPECT_EQ(runCommand("curl",
                       {"-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port) + "/api/version"})
                .output,
            "")
      << "the board still answers";
}

TEST(AppQuit, AsksWithTheCountAndCancelKeepsTheAppItsWindowAndItsBoard) {
  AppUnderTest app;
  app.useBoardHook();
  int port = startBoard(app);
  ASSERT_GT(port, 0) << app.boardLog();
  startTasks(app, port, 1);

  const std::string one = std::string("alert Quit while 1 agent is working?") + informative;
  app.key("ctrl+q");
  ASSERT_TRUE(app.waitForTrace(one, 20)) << testing::PrintToString(app.trace());
  // Return chooses the default, "Cancel".
  ASSERT_TRUE(app.dialogKey("Return"));
  ASSERT_TRUE(app.waitForTrace("alert answered 0", 10));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.windowShown());

  // A second quit counts afresh.
  startTasks(app, port, 1);
  const std::string two = std::string("alert Quit while 2 agents are working?") + informative;
  app.key("ctrl+q");
  ASSERT_TRUE(app.waitForTrace(two, 20)) << testing::PrintToString(app.trace());
  // The picture of the question for the README (docs/quit-question.png is a copy of it).
  // The screen where the window lies (the question is a window of its own), once the question has painted.
  auto geometry = runCommand("xdotool", {"getwindowgeometry", "--shell", app.windowId()}).output;
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos
               ? std::string("0")
               : geometry.substr(at + key.size() + 1, geometry.find('\n', at) - at - key.size() - 1);
  };
  auto picture = buildDir() / "quit-question.png";
  waitUntil(
      [&] {
        runCommand("import", {"-window", "root", "-crop",
                              value("WIDTH") + "x" + value("HEIGHT") + "+" + value("X") + "+" + value("Y"),
                              "+repage", picture.string()});
        return app.pixel(picture, 640, 420) != "0,0,0";
      },
      10);
  ASSERT_TRUE(app.dialogKey("Return"));
  ASSERT_TRUE(waitForTraceCount(app, "alert answered 0", 2, 10));

  // Closing the window (Ctrl+W takes the close button's path, a delete request) asks before the window goes;
  // Escape cancels and the window stays with the board.
  app.key("ctrl+w");
  ASSERT_TRUE(waitForTraceCount(app, two, 2, 20)) << testing::PrintToString(app.trace());
  ASSERT_TRUE(app.dialogKey("Escape"));
  ASSERT_TRUE(app.waitForTrace("alert answered -1", 10));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.windowShown());
  EXPECT_NE(runCommand("curl", {"-s", "http://127.0.0.1:" + std::to_string(port) + "/api/version"})
                .output.find("\"version\""),
            std::string::npos)
      << "the board still answers";
  EXPECT_TRUE(app.reportWith("board exit").empty());

  // "Quit" quits: the board stops, then the update step runs.
  app.key("ctrl+q");
  ASSERT_TRUE(waitForTraceCount(app, two, 3, 20));
  ASSERT_TRUE(app.dialogKey("Tab"));
  ASSERT_TRUE(app.dialogKey("Return"));
  EXPECT_TRUE(app.waitForTrace("alert answered 1", 10)) << testing::PrintToString(app.trace());
  expectStoppedBeforeTheUpdateStep(app, port);
}

TEST(AppQuit, BoardThatFailsOrNeverAnswersIsAskedAboutWithoutACountAndSigtermNeedsNoAnswer) {
  AppUnderTest app;
  auto control = app.useBoardHook();
  int port = startBoard(app);
  ASSERT_GT(port, 0) << app.boardLog();
  startTasks(app, port, 1);
  const std::string unknown = std::string("alert Quit while agents may be working?") + informative;

  writeFile(control / "work-fails", "");
  app.key("ctrl+q");
  ASSERT_TRUE(app.waitForTrace(unknown, 20)) << testing::PrintToString(app.trace());
  ASSERT_TRUE(app.dialogKey("Return"));
  ASSERT_TRUE(app.waitForTrace("alert answered 0", 10));

  // The page's fetch never ends: the question still comes, after the app's limit on the wait.
  std::filesystem::remove(control / "work-fails");
  writeFile(control / "work-hangs", "");
  app.key("ctrl+q");
  // Ctrl+Q again while the first request waits: no second question.
  app.key("ctrl+q");
  ASSERT_TRUE(waitForTraceCount(app, unknown, 2, 30)) << testing::PrintToString(app.trace());
  EXPECT_EQ(traceCount(app, unknown), 2u);

  // SIGTERM while the question is up: the app quits without waiting for an answer.
  app.signal(SIGTERM);
  expectStoppedBeforeTheUpdateStep(app, port);
  EXPECT_EQ(traceCount(app, unknown), 2u);
  EXPECT_NE(app.appLog().find("SIGTERM: quitting and stopping the board"), std::string::npos);
}

TEST(AppQuit, SigtermWithRunningTasksQuitsWithoutAQuestion) {
  AppUnderTest app;
  app.useBoardHook();
  int port = startBoard(app);
  ASSERT_GT(port, 0) << app.boardLog();
  startTasks(app, port, 2);
  app.signal(SIGTERM);
  expectStoppedBeforeTheUpdateStep(app, port);
  EXPECT_TRUE(app.tracedWith("alert ").empty());
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

// Board data as the board server keeps it, with tasks of every kind and state.
std::string boardData(const std::string& projects, const std::string& tasks) {
  return "{\"projects\":[" + projects + "],\"tasks\":[" + tasks + "]}";
}

std::string task(const std::string& id, const std::string& project, const std::string& kind,
                 const std::string& state) {
  return "{\"id\":\"" + id + "\",\"kind\":\"" + kind + "\",\"state\":\"" + state + "\",\"title\":\"t\"," +
         "\"project\":\"" + project + "\",\"seconds\":3600,\"startedAt\":\"2026-01-01T00:00:00.000Z\"}";
}

TEST(AppQuit, CountsRunningAndPublishingTasksOfEveryProjectBySlugOrName) {
  // Only a running board has work in "publishing" (it stops what an earlier server left under way), so the
  // board hook reports the seeded ones as publishing; running ones are started through the board's interface.
  struct Case {
    std::string name, projects, tasks;
    int running;  // started in project "alpha"
    std::string question;
  };
  const std::string others =
      task("o1", "alpha", "task", "done") + "," + task("o2", "alpha", "task", "stopped") + "," +
      task("o3", "alpha", "task", "queued") + "," + task("o4", "alpha", "review", "publishing") + "," +
      task("o5", "beta", "note", "running");
  const std::vector<Case> cases = {
      {"a project with a slug, one with only a name, one with neither",
       R"({"slug":"alpha","name":"Alpha","path":"/a"},{"slug":"","name":"beta","path":"/b"},)"
       R"({"slug":"","name":"","path":"/c"})",
       task("a1", "alpha", "task", "publishing") + "," + task("b1", "beta", "task", "publishing") + "," +
           task("b2", "beta", "task", "publishing") + "," + task("c1", "", "task", "publishing") + "," +
           others,
       1, "alert Quit while 4 agents are working?"},
      {"no projects: the whole board", "",
       task("x1", "x", "task", "publishing") + "," + task("x2", "", "task", "publishing") + "," + others, 0,
       "alert Quit while 2 agents are working?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUnderTest app;
    auto control = app.useBoardHook();
    writeFile(app.home() / ".local/share/Brell OSK/board-data.json", boardData(c.projects, c.tasks));
    writeFile(control / "publishing", R"(["a1","b1","b2","c1","x1","x2","o4"])");
    int port = startBoard(app);
    ASSERT_GT(port, 0) << app.boardLog();
    for (int i = 0; i < c.running; ++i) {
      auto started = postJson("http://127.0.0.1:" + std::to_string(port) + "/api/tasks",
                              R"({"title":"long job","project":"alpha","seconds":3600})");
      ASSERT_NE(started.find("\"state\":\"running\""), std::string::npos) << started;
    }
    app.key("ctrl+q");
    ASSERT_TRUE(app.waitForTrace("alert Quit while ", 20)) << testing::PrintToString(app.trace());
    EXPECT_EQ(app.tracedWith("alert Quit while "), c.question + informative);
    ASSERT_TRUE(app.dialogKey("Return"));
    ASSERT_TRUE(app.waitForTrace("alert answered 0", 10));
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitForExit(30).has_value());
  }
}

}  // namespace
}  // namespace testing_support
