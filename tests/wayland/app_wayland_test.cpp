// The real app as a native Wayland client of a headless sway, against the real bundled board server: it shows
// the board, asks before quitting while tasks run, quits on SIGTERM leaving nothing behind, and remembers its
// size and maximized state, but not a position, which the compositor chooses under Wayland.

#include <signal.h>

#include <csignal>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/wayland/headless_sway.h"

namespace testing_support {
namespace {

#define SKIP_WITHOUT_WAYLAND()                                        \
  do {                                                                \
    if (auto why = HeadlessSway::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

// Every live process below `root` (the board, the web processes and their sandbox launchers).
std::set<pid_t> descendantsOf(pid_t root) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    for (pid_t p = parentOf(pid); p > 1; p = parentOf(p)) {
      if (p == root) {
        found.insert(pid);
        break;
      }
    }
  }
  return found;
}

bool alive(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // A zombie has ended; only its parent's wait is missing.
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

int boardPort(AppUnderTest& app) {
  if (!app.waitForTrace("board load finished http://127.0.0.1:", 60)) return 0;
  return portOf(app.tracedWith("board load finished http://127.0.0.1:"));
}

std::optional<HeadlessSway::View> mainView(const HeadlessSway& sway, AppUnderTest& app) {
  std::optional<HeadlessSway::View> view;
  waitUntil(
      [&] {
        auto views = sway.views(app.pid());
        if (!views.empty() && views.front().width > 0) view = views.front();
        return view.has_value();
      },
      30);
  return view;
}

void quitWithSigterm(AppUnderTest& app) {
  app.signal(SIGTERM);
  auto status = app.waitForExit(30);
  ASSERT_TRUE(status.has_value()) << "the app did not quit";
  EXPECT_EQ(*status, 0) << app.output();
}

TEST(AppOnWayland, ShowsTheBoardAndSigtermQuitsLeavingNothingRunning) {
  SKIP_WITHOUT_WAYLAND();
  HeadlessSway sway;
  AppUnderTest app;
  sway.use(app);
  app.start();
  int port = boardPort(app);
  ASSERT_GT(port, 0) << app.boardLog() << app.output();
  ASSERT_TRUE(app.waitForTrace("start removed", 20)) << testing::PrintToString(app.trace());

  // A native Wayland window, not one through an X server.
  auto view = mainView(sway, app);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->shell, "xdg_shell");
  EXPECT_EQ(view->title, "Brell_osk");
  // The application id: docks and shells match the window to the launcher entry of that name.
  EXPECT_EQ(view->appId, "com.brellosk.Brell_osk");

  // The board's page is on the screen: many colours (text, the page's header), not a plain window.
  std::string colours;
  bool painted = waitUntil(
      [&] {
        auto shot = sway.screenshot(app.scratch() / "board.png");
        colours = runCommand("convert", {shot.string(), "-format", "%k", "info:"}).output;
        return !colours.empty() && std::stoi(colours) > 50;
      },
      20);
  EXPECT_TRUE(painted) << "colours on the screen: " << colours;
  // Left beside the build for a look.
  std::error_code ignored;
  std::filesystem::copy_file(app.scratch() / "board.png", buildDir() / "wayland-board.png",
                             std::filesystem::copy_options::overwrite_existing, ignored);

  auto children = descendantsOf(app.pid());
  EXPECT_GE(children.size(), 2u) << "the board and a web process at least";
  quitWithSigterm(app);
  EXPECT_NE(app.appLog().find("SIGTERM: quitting and stopping the board"), std::string::npos) << app.appLog();
  EXPECT_EQ(runCommand("curl",
                       {"-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port) + "/api/version"})
                .output,
            "")
      << "the board still answers";
  EXPECT_TRUE(waitUntil(
      [&] {
        for (pid_t child : children) {
          if (alive(child)) return false;
        }
        return true;
      },
      10))
      << "a process of the app is still running";
  EXPECT_EQ(app.output().find("Error 71"), std::string::npos) << app.output();
}

TEST(AppOnWayland, QuitQuestionComesWithRunningTasksAndClosingItKeepsTheApp) {
  SKIP_WITHOUT_WAYLAND();
  HeadlessSway sway;
  AppUnderTest app;
  sway.use(app);
  app.start();
  int port = boardPort(app);
  ASSERT_GT(port, 0) << app.boardLog() << app.output();
  auto folder = app.home() / "work";
  std::filesystem::create_directories(folder);
  auto base = "http://127.0.0.1:" + std::to_string(port);
  // The test's requests find the board's key where the app keeps it: in the compositor's runtime folder.
  ScopedEnv runtime("XDG_RUNTIME_DIR", sway.runtimeFolder().string());
  ASSERT_NE(postJson(base + "/api/projects/register", "{\"path\":\"" + folder.string() + "\"}")
                .find("\"slug\":\"work\""),
            std::string::npos);
  ASSERT_NE(postJson(base + "/api/tasks", R"({"title":"long job","project":"work","seconds":3600})")
                .find("\"state\":\"running\""),
            std::string::npos);
  ASSERT_TRUE(mainView(sway, app).has_value());

  // The compositor's close request, as from the window's close button. (Keys typed through the virtual
  // keyboard protocol (wtype) do not reach GTK 3 under this headless sway; Ctrl+Q and Return are shown under
  // X.)
  ASSERT_EQ(sway.swaymsg({"[pid=" + std::to_string(app.pid()) + "]", "kill"}).status, 0);
  ASSERT_TRUE(app.waitForTrace("alert Quit while 1 agent is working?", 20))
      << testing::PrintToString(app.trace());
  // The question is a window of its own, and it has the keyboard.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto views = sway.views(app.pid());
        return views.size() == 2 && views.back().focused;
      },
      10));
  // Closing the question keeps everything running.
  ASSERT_EQ(sway.swaymsg({"kill"}).status, 0);
  ASSERT_TRUE(app.waitForTrace("alert answered -1", 10)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(waitUntil([&] { return sway.views(app.pid()).size() == 1; }, 10)) << "the question is gone";
  EXPECT_TRUE(app.running());
  EXPECT_NE(runCommand("curl", {"-s", base + "/api/version"}).output.find("\"version\""), std::string::npos)
      << "the board still answers";
  quitWithSigterm(app);
}

struct StoredFrame {
  std::optional<int> x, y, width, height;
  bool maximized = false;
};

StoredFrame storedFrame(const AppUnderTest& app) {
  StoredFrame frame;
  std::istringstream text(readFile(app.home() / ".config/Brell_osk/defaults.ini"));
  std::string line;
  bool inFrame = false;
  while (std::getline(text, line)) {
    if (!line.empty() && line[0] == '[') inFrame = line == "[Window BrellOSKMain]";
    if (!inFrame) continue;
    auto at = line.find('=');
    if (at == std::string::npos) continue;
    auto key = line.substr(0, at), value = line.substr(at + 1);
    if (key == "maximized") frame.maximized = value == "true";
    if (key == "x") frame.x = std::stoi(value);
    if (key == "y") frame.y = std::stoi(value);
    if (key == "width") frame.width = std::stoi(value);
    if (key == "height") frame.height = std::stoi(value);
  }
  return frame;
}

std::string describe(const StoredFrame& f) {
  auto n = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return n(f.x) + "," + n(f.y) + " " + n(f.width) + "x" + n(f.height) + (f.maximized ? " maximized" : "");
}

// The remembered settings of one app's home, carried to the home of the next start.
void carrySettings(const AppUnderTest& from, const AppUnderTest& to) {
  auto file = std::filesystem::path(".config/Brell_osk/defaults.ini");
  std::filesystem::create_directories((to.home() / file).parent_path());
  std::filesystem::copy_file(from.home() / file, to.home() / file,
                             std::filesystem::copy_options::overwrite_existing);
}

// A position and a size that an X11 session of the app remembered.
void rememberX11Frame(AppUnderTest& app) {
  writeFile(app.home() / ".config/Brell_osk/defaults.ini",
            "[Window BrellOSKMain]\nx=40\ny=30\nwidth=1000\nheight=700\nmaximized=false\n");
}

TEST(AppOnWayland, SizeSurvivesRestartsWithoutGrowingAndNoPositionIsRestored) {
  SKIP_WITHOUT_WAYLAND();
  HeadlessSway sway(/*floating=*/true);
  AppUnderTest app;
  sway.use(app);
  rememberX11Frame(app);

  // The first start takes the remembered size, not the position: the compositor centres the window.
  app.start();
  ASSERT_GT(boardPort(app), 0) << app.output();
  EXPECT_TRUE(app.traced("frame restored 1000x700")) << testing::PrintToString(app.trace());
  auto view = mainView(sway, app);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->width, 1000);
  EXPECT_EQ(view->height, 700);
  EXPECT_NE(view->x, 40);

  // The user makes it larger.
  auto id = "[pid=" + std::to_string(app.pid()) + "]";
  ASSERT_EQ(sway.swaymsg({id, "resize", "set", "width", "1200", "px", "height", "760", "px"}).status, 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto views = sway.views(app.pid());
        return !views.empty() && views.front().width > 1000 &&
               storedFrame(app).width == views.front().width &&
               storedFrame(app).height == views.front().height;
      },
      10))
      << describe(storedFrame(app));
  auto resized = sway.views(app.pid()).front();
  quitWithSigterm(app);

  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    AppUnderTest again;
    // The same home: a new app in it.
    carrySettings(app, again);
    sway.use(again);
    again.start();
    ASSERT_GT(boardPort(again), 0) << again.output();
    auto shown = mainView(sway, again);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->width, resized.width);
    EXPECT_EQ(shown->height, resized.height);
    EXPECT_FALSE(again.tracedWith("frame restored ").find(" at ") != std::string::npos)
        << again.tracedWith("frame restored ");
    auto stored = storedFrame(again);
    EXPECT_EQ(stored.width, resized.width) << describe(stored);
    EXPECT_EQ(stored.height, resized.height) << describe(stored);
    // The X11 session's position is left as it was.
    EXPECT_EQ(stored.x, 40);
    EXPECT_EQ(stored.y, 30);
    quitWithSigterm(again);
    carrySettings(again, app);
  }
}

TEST(AppOnWayland, MaximizedStateSurvivesRestartsAndKeepsTheNormalSize) {
  SKIP_WITHOUT_WAYLAND();
  // sway tiles the window, which it tells the app is maximized; the normal size stays the user's.
  HeadlessSway sway;
  AppUnderTest app;
  sway.use(app);
  rememberX11Frame(app);
  for (int start = 0; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AppUnderTest run;
    carrySettings(app, run);
    sway.use(run);
    run.start();
    ASSERT_GT(boardPort(run), 0) << run.output();
    ASSERT_TRUE(run.waitForTrace("window state maximized", 20)) << testing::PrintToString(run.trace());
    if (start > 0) {
      EXPECT_TRUE(run.traced("frame restored 1000x700 maximized")) << run.tracedWith("frame ");
    }
    auto view = mainView(sway, run);
    ASSERT_TRUE(view.has_value());
    EXPECT_GT(view->width, 1500) << "tiled over the output";
    EXPECT_TRUE(waitUntil([&] { return storedFrame(run).maximized; }, 10)) << describe(storedFrame(run));
    auto stored = storedFrame(run);
    EXPECT_EQ(stored.width, 1000) << describe(stored);
    EXPECT_EQ(stored.height, 700) << describe(stored);
    if (start == 3) {
      // Taken out of the tiling, the window has its normal size back, and remembers that it is not maximized.
      ASSERT_EQ(sway.swaymsg({"[pid=" + std::to_string(run.pid()) + "]", "floating", "enable"}).status, 0);
      EXPECT_TRUE(waitUntil(
          [&] {
            auto views = sway.views(run.pid());
            return !views.empty() && views.front().width == 1000 && views.front().height == 700;
          },
          10));
      EXPECT_TRUE(waitUntil([&] { return !storedFrame(run).maximized; }, 10)) << describe(storedFrame(run));
      EXPECT_EQ(storedFrame(run).width, 1000);
    }
    quitWithSigterm(run);
    carrySettings(run, app);
  }
}

}  // namespace
}  // namespace testing_support
