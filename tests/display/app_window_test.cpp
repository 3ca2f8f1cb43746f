// The real app in a real window under X, against the real bundled board server (or a stand-in runtime for the
// failure cases), driven with keystrokes and signals and read through its logs, its UI trail and screenshots.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/menu_commands.h"
#include "tests/display/app_under_test.h"
#include "tests/support/child_process.h"

namespace testing_support {
namespace {

constexpr const char* logLine = "|Log: ~/.local/state/Brell_osk/board.log";

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

void expectQuitsWithTheBoardStopped(AppUnderTest& app, int port) {
  auto status = app.waitForExit(20);
  ASSERT_TRUE(status.has_value()) << "the app did not quit";
  EXPECT_EQ(*status, 0);
  auto log = app.appLog();
  auto sigterm = log.find("SIGTERM: quitting and stopping the board\n");
  auto update = log.find(" update on quit: ");
  EXPECT_NE(sigterm, std::string::npos) << log;
  EXPECT_NE(update, std::string::npos) << log;
  EXPECT_LT(sigterm, update);
  if (port) {
    EXPECT_FALSE(portAccepts(port)) << "the board still answers";
  }
}

TEST(AppWindow, ShowsTheBoardNavigatesInPlaceAndStopsItOnSigterm) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  auto finished = app.tracedWith("board load finished http://127.0.0.1:");
  EXPECT_EQ(finished.substr(finished.size() - 10), "/#/cockpit") << finished;
  int port = portOf(finished);
  ASSERT_GT(port, 0);

  // The board page removes its loading picture once its first screen is up; the start picture goes with it.
  EXPECT_TRUE(app.waitForTrace("start removed", 15));
  EXPECT_TRUE(app.tracedWith("label shown").empty()) << "no failure text";
  app.screenshot("cockpit");

  // Both launch jobs leave one line each, whatever the board does.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto log = app.appLog();
        return log.find(" brell-osk command: ") != std::string::npos &&
               log.find(" plugin: ") != std::string::npos;
      },
      60))
      << app.appLog();

  // Ctrl+2: the page's route changes in place, without loading the page again.
  // (The board view loaded a blank page first, while the board started.)
  auto loads = countWith(app.trace(), "board load started ");
  app.key("ctrl+2");
  EXPECT_TRUE(app.waitForTrace("board uri http://127.0.0.1:" + std::to_string(port) + "/#/cockpit/work", 10));
  app.key("ctrl+1");
  EXPECT_TRUE(waitUntil(
      [&] {
        auto trace = app.trace();
        auto last = std::find_if(trace.rbegin(), trace.rend(),
                                 [](const std::string& line) { return line.rfind("board uri ", 0) == 0; });
        return last != trace.rend() &&
               *last == "board uri http://127.0.0.1:" + std::to_string(port) + "/#/cockpit";
      },
      10));
  EXPECT_EQ(countWith(app.trace(), "board load started "), loads) << "a reload happened";

  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, port);
}

TEST(AppWindow, QuitCommandAndClosingTheWindowStopTheBoardAndRunTheUpdateStep) {
  // Ctrl+Q is Quit; Ctrl+W closes the window the way the window manager's close button does (delete-event).
  for (std::string keys : {"ctrl+q", "ctrl+w"}) {
    SCOPED_TRACE(keys);
    AppUnderTest app;
    app.start();
    ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
    int port = portOf(app.tracedWith("board load finished http://127.0.0.1:"));
    ASSERT_TRUE(portAccepts(port));
    app.key(keys);
    auto status = app.waitForExit(20);
    ASSERT_TRUE(status.has_value()) << "the app did not quit";
    EXPECT_EQ(*status, 0);
    auto log = app.appLog();
    EXPECT_NE(log.find(" update on quit: "), std::string::npos) << log;
    EXPECT_EQ(log.find("SIGTERM"), std::string::npos) << log;
    EXPECT_FALSE(portAccepts(port)) << "the board still answers";
    EXPECT_TRUE(app.tracedWith("alert ").empty()) << "no task runs: no question";
  }
}

TEST(AppWindow, StartPictureStaysUntilTheBoardPageHasItsFirstScreen) {
  AppUnderTest app;
  app.setEnv("BOARD_BOOT_DELAY_MS", "6000");
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(app.tracedWith("start removed").empty())
      << "gone while the board page still shows its loading picture";
  app.screenshot("covering");
  EXPECT_EQ(webProcessesOf(app.pid()).size(), 2u)
      << "the board and the start picture each have their web process";
  // Compositing on the GPU where there is one; without, none on the software rasteriser.
  bool gpu = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) gpu = true;
  }
  EXPECT_EQ(app.traced("hardware acceleration never: no GPU render node"), !gpu);
  EXPECT_TRUE(app.waitForTrace("start removed", 20));
  // Not before the board view had painted the first screen (or had waited its longest for it).
  auto trace = app.trace();
  auto paintWait = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line == "board painted" || line == "board not painted in time";
  });
  EXPECT_LT(paintWait, std::find(trace.begin(), trace.end(), "start removed"));
  // The dropped start picture is released, and its web process ends with it.
  EXPECT_TRUE(waitUntil([&] { return webProcessesOf(app.pid()).size() == 1; }, 10))
      << webProcessesOf(app.pid()).size();
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, portOf(app.tracedWith("board load finished http://127.0.0.1:")));
}

TEST(AppWindow, StartPagePaintsTheRememberedThemeBeforeTheBoardExists) {
  struct Case {
    std::optional<std::string> remembered;
    std::string background;  // the start page's background, as screenshot pixels
    bool desktopDark = false;
  };
  // Without a remembered theme, the desktop's preference (here the GTK setting) decides.
  const std::vector<Case> cases = {{"dark", "27,28,31"},
                                   {"light", "247,247,245"},
                                   {"purple", "247,247,245"},
                                   {std::nullopt, "27,28,31", true},
                                   {"light", "247,247,245", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remembered.value_or("(none)") + (c.desktopDark ? ", desktop dark" : ""));
    AppUnderTest app;
    if (c.desktopDark) {
      writeFile(app.home() / ".config/gtk-3.0/settings.ini",
                "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    }
    if (c.remembered) {
      writeFile(app.home() / ".config/Brell_osk/defaults.ini",
                "[Defaults]\nBrell_oskStartTheme=" + *c.remembered + "\n");
    }
    // A runtime that never answers keeps the start picture up.
    app.fakeRuntime("exec sleep 120\n");
    app.start();
    ASSERT_TRUE(app.waitForTrace("start load finished ", 30));
    // The page paints a moment after it has loaded.
    std::string left, right;
    bool painted = waitUntil(
        [&] {
          auto shot = app.screenshot("start-" + c.remembered.value_or("none") +
                                     (c.desktopDark ? "-desktop-dark" : ""));
          left = app.pixel(shot, 60, 500);
          right = app.pixel(shot, 1200, 300);
          return left == c.background && right == c.background;
        },
        10);
    EXPECT_TRUE(painted) << left << " / " << right;
    app.signal(SIGTERM);
    expectQuitsWithTheBoardStopped(app, 0);
  }
}

// The board follows the desktop's colour scheme (GNOME's setting here, with no settings portal) while the app
// runs; the theme the board had last time paints only the start picture and never becomes the "system" one.
TEST(AppWindow, BoardFollowingTheSystemTakesTheDesktopsSchemeLiveAndNotTheRememberedOne) {
  AppUnderTest app;
  auto keyfile = app.home() / ".config/glib-2.0/settings/keyfile";
  auto scheme = [&](const std::string& value) {
    writeFile(keyfile, "[org/gnome/desktop/interface]\ncolor-scheme='" + value + "'\n");
  };
  app.setEnv("GSETTINGS_BACKEND", "keyfile");
  scheme("prefer-light");
  writeFile(app.home() / ".config/Brell_osk/defaults.ini", "[Defaults]\nBrell_oskStartTheme=dark\n");
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 60)) << app.boardLog();
  ASSERT_TRUE(app.waitForTrace("start removed", 30));
  EXPECT_TRUE(app.traced("desktop prefers light"));
  EXPECT_FALSE(app.traced("appearance dark")) << testing::PrintToString(app.trace());
  // The board page's background, in the middle below its header.
  auto brightness = [&](const std::string& name) {
    auto rgb = app.pixel(app.screenshot(name), 800, 700);
    int r = 0, g = 0, b = 0;
    if (std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b) != 3) return -1;
    return (r + g + b) / 3;
  };
  int light = -1;
  EXPECT_TRUE(waitUntil([&] { return (light = brightness("scheme-light")) > 180; }, 10)) << light;
  // What the board reported is remembered for the next start picture: the desktop's theme, not the old one.
  auto remembered = readFile(app.home() / ".config/Brell_osk/defaults.ini");
  EXPECT_NE(remembered.find("Brell_oskStartTheme=light"), std::string::npos) << remembered;

  scheme("prefer-dark");
  EXPECT_TRUE(app.waitForTrace("desktop prefers dark", 10)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.waitForTrace("appearance dark", 5));
  int dark = -1;
  EXPECT_TRUE(waitUntil([&] { return (dark = brightness("scheme-dark")) >= 0 && dark < 80; }, 10)) << dark;
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

// Under a desktop with a settings portal (GNOME, KDE, and most Wayland sessions) the portal's colour scheme
// decides over GNOME's own setting, and its SettingChanged signal is followed live — only from the portal
// itself: the same signal sent by another program on the bus changes nothing.
TEST(AppWindow, TheSettingsPortalsSchemeIsFollowedLiveAndOnlyFromThePortal) {
  AppUnderTest app;
  PrivateBus bus({{"HOME", app.home().string()}});
  app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // GNOME's setting says the opposite of the portal.
  app.setEnv("GSETTINGS_BACKEND", "keyfile");
  writeFile(app.home() / ".config/glib-2.0/settings/keyfile",
            "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n");
  TempDir portalDir("brell-portal");
  auto record = portalDir / "record";
  auto env = platform::Environment::current();
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  platform::SpawnOptions options;
  options.executable = "/usr/bin/python3";
  options.arguments = {(sourceDir() / "tests/display/fixtures/settings_portal.py").string(), record.string(),
                       "2"};
  options.environment = env;
  std::error_code error;
  ProcessGuard portal(platform::Process::spawn(options, error));
  ASSERT_TRUE(portal) << error.message();
  ASSERT_TRUE(waitUntil([&] { return readFile(record) == "ready\n"; }, 20)) << readFile(record);
  auto gdbus = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin() + 1, "--address=" + bus.address());
    return runCommand("gdbus", arguments);
  };

  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 60)) << app.boardLog();
  EXPECT_TRUE(app.traced("desktop prefers light")) << testing::PrintToString(app.trace());
  EXPECT_FALSE(app.traced("appearance dark"));

  auto call = [&](const char* method, const char* scheme) {
    auto result = gdbus({"call", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                         "/org/freedesktop/portal/desktop", "--method",
                         std::string("org.freedesktop.portal.Settings.") + method, scheme});
    EXPECT_EQ(result.status, 0) << result.output;
  };
  // Another program sends the portal's signal: it is not the portal, and nothing changes.
  call("TestForgeColorScheme", "1");
  // The bus delivers it within milliseconds; a second is ample for the app to have acted on it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(app.traced("desktop prefers dark")) << "a signal from another program changed the scheme";
  // The portal changes the scheme.
  call("TestSetColorScheme", "1");
  EXPECT_TRUE(app.waitForTrace("desktop prefers dark", 10)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.waitForTrace("appearance dark", 5));
  call("TestSetColorScheme", "2");
  EXPECT_TRUE(waitUntil([&] { return countWith(app.trace(), "desktop prefers light") == 2; }, 10))
      << testing::PrintToString(app.trace());
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

TEST(AppWindow, MissingRuntimeIsReportedInTheWindow) {
  AppUnderTest app;
  app.removeRuntime();
  app.start();
  ASSERT_TRUE(app.waitForTrace("label text The board could not start: ", 30))
      << app.output() << " running=" << app.running();
  auto text = app.tracedWith("label text ");
  EXPECT_GT(text.size(),
            std::string("label text The board could not start: ").size() + std::string(logLine).size());
  EXPECT_EQ(text.substr(text.size() - std::string(logLine).size()), logLine);
  EXPECT_TRUE(app.traced("label shown"));
  EXPECT_TRUE(app.waitForTrace("start removed", 5));
  EXPECT_TRUE(app.tracedWith("board load started").empty()) << "no board page without a board";
  app.screenshot("missing-runtime");
  EXPECT_TRUE(app.running()) << "the app stays open";
  EXPECT_EQ(app.appLog().find("could not start"), std::string::npos)
      << "failures go to the window, not the log";
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

TEST(AppWindow, MenuBarShowsEveryItemInOrderWithItsKeys) {
  AppUnderTest app;
  app.removeRuntime();
  app.start();
  ASSERT_TRUE(app.waitForTrace("menu Help/About Brell_osk ", 30)) << app.output();
  std::vector<std::string> menu;
  for (const auto& line : app.trace()) {
    if (line.rfind("menu ", 0) == 0) menu.push_back(line.substr(5));
  }
  // The menu table's rows, menu by menu, as GTK shows them: Command is Ctrl (<Primary>), Option is Alt and
  // Control is Super; items that do nothing show disabled, with their keys. The recent projects are none yet.
  auto keys = [](const MenuCommand& row) -> std::string {
    if (row.key.empty()) return "";
    std::string shown = " ";
    if (row.modifiers & platform::Command) shown += "<Primary>";
    if (row.modifiers & platform::Shift) shown += "<Shift>";
    if (row.modifiers & platform::Option) shown += "<Alt>";
    if (row.modifiers & platform::Control) shown += "<Super>";
    return shown + (row.key == "," ? "comma" : std::string(row.key));
  };
  std::vector<std::string_view> menus;
  for (const auto& row : menuCommands()) {
    if (std::find(menus.begin(), menus.end(), row.menu) == menus.end()) menus.push_back(row.menu);
  }
  std::vector<std::string> expected;
  for (auto title : menus) {
    auto path = std::string(title) + "/";
    expected.push_back(std::string(title) + " enabled");
    for (const auto& row : menuCommands()) {
      if (row.menu != title) continue;
      if (row.kind == MenuCommand::Kind::Separator) {
        expected.push_back(path + "-");
        continue;
      }
      bool enabled = row.kind != MenuCommand::Kind::Placeholder;
      expected.push_back(path + std::string(row.title) + (enabled ? " enabled" : " disabled") + keys(row));
      if (row.kind == MenuCommand::Kind::RecentProjects)
        expected.push_back(path + std::string(row.title) + "/Clear Menu disabled");
    }
  }
  EXPECT_EQ(menu, expected);
  // What a user sees of a few of them, as written.
  for (const char* line : {"File/Pause all agents disabled <Primary><Shift>p", "File/Quit enabled <Primary>q",
                           "Edit/Settings… enabled <Primary>comma", "View/Full Screen enabled F11",
                           "Window/Maximize enabled", "Help/About Brell_osk enabled"}) {
    EXPECT_NE(std::find(menu.begin(), menu.end(), line), menu.end()) << line;
  }
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

// The desktop's own ways: F11 toggles full screen, the window carries the bundle's icon, and About shows it.
TEST(AppWindow, FullScreenOnF11AndTheBundlesIconOnTheWindowAndInAbout) {
  AppUnderTest app;
  app.removeRuntime();
  app.start();
  ASSERT_TRUE(app.waitForTrace("menu Help/About Brell_osk ", 30)) << app.output();
  EXPECT_TRUE(app.traced("icon brell_osk.svg")) << testing::PrintToString(app.trace());
  auto icon = runCommand("xprop", {"-id", app.windowId(), "_NET_WM_ICON"}).output;
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << icon;

  // The window manager does the rest: the display tests run without one.
  app.key("F11");
  EXPECT_TRUE(app.waitForTrace("full screen on", 10)) << testing::PrintToString(app.trace());

  // F10 opens the menu bar at File; Left wraps to Help, Up to its last item.
  app.key("F10");
  app.key("Left");
  app.key("Up");
  app.key("Return");
  EXPECT_TRUE(app.waitForTrace("about Brell_osk ", 10)) << testing::PrintToString(app.trace());
  auto about = app.tracedWith("about Brell_osk ");
  EXPECT_NE(about.find(" logo 128x128"), std::string::npos) << about;
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

// Once the app's entry is indexed for folders, GIO picks the app itself as the folder handler where no
// other is the default (as here, with no file manager and no session bus): Show Board Log then must not hand
// the log folder to this app, and says where the logs are instead.
TEST(AppWindow, ShowBoardLogNeverOpensTheAppItselfAndSaysWhereTheLogsAreWhenNothingShowsThem) {
  AppUnderTest app;
  app.removeRuntime();
  app.start();
  ASSERT_TRUE(app.waitForTrace("menu Help/About Brell_osk ", 30)) << app.output();
  ASSERT_TRUE(waitUntil(
      [&] { return app.appLog().find("desktop entry: written; MIME cache refreshed") != std::string::npos; },
      20))
      << app.appLog();
  // F10 opens the menu bar at File; Left wraps to Help, Up three times past About and the update check.
  app.key("F10");
  app.key("Left");
  app.key("Up");
  app.key("Up");
  app.key("Up");
  app.key("Return");
  ASSERT_TRUE(app.waitForTrace("alert No file manager is set up to show folders", 10))
      << testing::PrintToString(app.trace());
  EXPECT_NE(app.tracedWith("alert No file manager").find("~/.local/state/Brell_osk"), std::string::npos);
  auto shown = app.tracedWith("show folder file://");
  EXPECT_NE(shown.find("(no handler but this app)"), std::string::npos) << shown << "\n" << app.appLog();
  EXPECT_TRUE(app.dialogKey("Return"));
  EXPECT_TRUE(app.tracedWith("open folders").empty()) << "the log folder came back to the app";
  EXPECT_EQ(app.appLog().find("opened again"), std::string::npos) << app.appLog();
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

TEST(AppWindow, BoardThatKeepsExitingIsReportedWithItsStatusAfterTheRestarts) {
  AppUnderTest app;
  auto realNode = bundleDir() / "Contents/Resources/node/bin/node";
  auto flag = app.home() / "end-the-board";
  // The real server, until the test says the board is to end; from then on the runtime exits with status 1,
  // at this start and at every restart.
  app.fakeRuntime("\"" + realNode.string() + "\" \"$@\" &\nchild=$!\nwhile [ ! -e \"" + flag.string() +
                  "\" ]; do sleep 0.1; done\nkill $child\nwait $child\nexit 1\n");
  app.start();
  ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
  writeFile(flag, "");
  const std::string stopped = "label text The board stopped (exit 1). Quit and open Brell_osk again.";
  ASSERT_TRUE(app.waitForTrace(stopped, 40)) << testing::PrintToString(app.trace()) << app.appLog();
  auto trace = app.trace();
  std::vector<std::string> labels;
  for (const auto& line : trace) {
    if (line.rfind("label text ", 0) == 0) labels.push_back(line);
  }
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), stopped + logLine);
  EXPECT_EQ(countWith(trace, stopped), 1u);
  EXPECT_TRUE(app.traced("board hidden"));
  EXPECT_TRUE(app.traced("label shown"));
  EXPECT_EQ(countWith(app.trace(), "board load finished http://127.0.0.1:"), 1u) << "no restart answered";
  app.screenshot("board-stopped");
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry geometryOf(AppUnderTest& app) {
  auto text = runCommand("xdotool", {"getwindowgeometry", "--shell", app.windowId()}).output;
  auto value = [&](const std::string& key) {
    auto at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size() + 1));
  };
  return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y);
}

TEST(AppWindow, FirstStartIsCentredAtItsSizeAndAMovedAndResizedFrameReturns) {
  TempDir settings("brell-frame");
  Geometry moved{200, 120, 1000, 700};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    AppUnderTest app;
    if (start == 1) {
      std::filesystem::create_directories(app.home() / ".config/Brell_osk");
      std::filesystem::copy_file(settings / "defaults.ini", app.home() / ".config/Brell_osk/defaults.ini");
    }
    app.removeRuntime();  // the window is all this needs
    app.start();
    ASSERT_FALSE(app.windowId().empty()) << app.output();
    if (start == 0) {
      // 1280×820, centred on the 1600×1000 screen.
      EXPECT_TRUE(waitUntil([&] { return describe(geometryOf(app)) == "1280x820 at 160,90"; }, 10))
          << describe(geometryOf(app));
      // What a window manager holds the window to: at least 900×600.
      auto hints = runCommand("xprop", {"-id", app.windowId(), "WM_NORMAL_HINTS"}).output;
      auto at = hints.find("program specified minimum size: ");
      ASSERT_NE(at, std::string::npos) << hints;
      std::istringstream minimum(hints.substr(at + 32));
      int width = 0, height = 0;
      std::string by;
      minimum >> width >> by >> height;
      EXPECT_EQ(width, 900) << hints;
      EXPECT_GE(height, 600) << hints;
      // The user moves and resizes it.
      runCommand("xdotool", {"windowmove", app.windowId(), std::to_string(moved.x), std::to_string(moved.y)});
      runCommand("xdotool",
                 {"windowsize", app.windowId(), std::to_string(moved.width), std::to_string(moved.height)});
      EXPECT_TRUE(app.waitForTrace("frame saved " + describe(moved), 10))
          << testing::PrintToString(app.trace());
      app.signal(SIGTERM);
      expectQuitsWithTheBoardStopped(app, 0);
      std::filesystem::copy_file(app.home() / ".config/Brell_osk/defaults.ini", settings / "defaults.ini");
    } else {
      EXPECT_TRUE(app.traced("frame restored " + describe(moved))) << app.tracedWith("frame ");
      EXPECT_TRUE(waitUntil([&] { return describe(geometryOf(app)) == describe(moved); }, 10))
          << describe(geometryOf(app));
      app.signal(SIGTERM);
      expectQuitsWithTheBoardStopped(app, 0);
    }
  }
}

// An X server of the test's own, for a screen that the shared one is not (a HiDPI monitor). It ends with the
// test.
class OwnXServer {
 public:
  OwnXServer(int width, int height) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: it only execs.
    std::string fd = std::to_string(pipe[1]);
    std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::fcntl(pipe[1], F_SETFD, 0);  // the server writes its display number here
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-nolisten",
              "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) server_ = ProcessGuard(pid);
    ::close(pipe[1]);
    // The server writes its display number and a line break once it accepts clients; it fails when the pipe
    // closes before it wrote both.
    std::string number;
    char c = 0;
    while (server_ && ::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe[0]);
    if (c == '\n' && !number.empty()) display_ = ":" + number;
  }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  // Empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  ProcessGuard server_;
  std::string display_;
};

// At GDK_SCALE=2 a 2560×1600 monitor is 1280×800 logical pixels: a remembered 1000×700 frame is 2000×1400
// screen pixels, and one that would reach past the bottom comes back moved up onto the screen, at its size.
TEST(AppWindow, AtScaleTwoTheRememberedFrameIsInLogicalPixelsAndStaysOnTheScreen) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  OwnXServer screen(2560, 1600);
  ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
  ScopedEnv display("DISPLAY", screen.display());
  AppUnderTest app;
  app.setEnv("GDK_SCALE", "2");
  writeFile(app.home() / ".config/Brell_osk/defaults.ini",
            "[Window BrellOSKMain]\nx=200\ny=300\nwidth=1000\nheight=700\nmaximized=false\n");
  app.removeRuntime();  // the window is all this needs
  app.start();
  ASSERT_FALSE(app.windowId().empty()) << app.output();
  // 300 + 700 logical pixels would end 200 below the 800 of the screen: the frame moves up by that much.
  EXPECT_TRUE(app.traced("frame restored 1000x700 at 200,100")) << app.tracedWith("frame ");
  EXPECT_TRUE(waitUntil([&] { return describe(geometryOf(app)) == "2000x1400 at 400,200"; }, 10))
      << describe(geometryOf(app));
  app.signal(SIGTERM);
  expectQuitsWithTheBoardStopped(app, 0);
}

}  // namespace
}  // namespace testing_support
