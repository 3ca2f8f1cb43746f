// While the user is away, with the real app and the real board under X, on a session bus of the test's own
// with stand-ins for the session manager and the notification server that record what they receive
// (tests/display/fixtures/session_standin.py): the hold on logout, the notifications, the launcher count, a
// folder given to a second start, and the recent projects.

#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"
#include "tests/support/child_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The stand-ins on `bus`; what they received, one line each.
class SessionStandIn {
 public:
  explicit SessionStandIn(const PrivateBus& bus) {
    auto env = platform::Environment::current();
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    platform::SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {(sourceDir() / "tests/display/fixtures/session_standin.py").string(),
                         record_.string()};
    options.environment = env;
    std::error_code error;
    process_ = ProcessGuard(platform::Process::spawn(options, error));
    if (!process_) throw std::runtime_error("the stand-ins did not start: " + error.message());
    if (!waitUntil([&] { return has("ready"); }, 20)) throw std::runtime_error("the stand-ins are not ready");
  }
  SessionStandIn(const SessionStandIn&) = delete;
  SessionStandIn& operator=(const SessionStandIn&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream text(readFile(record_));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  // The lines that begin with `prefix`.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool waitFor(const std::string& line, double seconds) const {
    return waitUntil([&] { return has(line); }, seconds);
  }

 private:
  TempDir dir_{"brell-session"};
  fs::path record_ = dir_ / "record";
  // Ends with the object, and when the constructor throws after starting it.
  ProcessGuard process_;
};

int boardPort(AppUnderTest& app) {
  if (!app.waitForTrace("board load finished http://127.0.0.1:", 60)) return 0;
  return portOf(app.tracedWith("board load finished http://127.0.0.1:"));
}

void startTask(int port, int seconds, const std::string& title = "job", const std::string& project = "work") {
  auto task = postJson("http://127.0.0.1:" + std::to_string(port) + "/api/tasks",
                       R"({"title":")" + title + R"(","project":")" + project + R"(","seconds":)" +
                           std::to_string(seconds) + "}");
  ASSERT_NE(task.find("\"state\":\"running\""), std::string::npos) << task;
}

// gdbus on the test's bus.
CommandResult onBus(const PrivateBus& bus, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "gdbus"});
  return runCommand("env", arguments);
}

constexpr const char* inhibitPrefix = "Inhibit com.brellosk.Brell_osk flags=5 ";  // logout and suspend
constexpr const char* entry = "LauncherEntry application://com.brellosk.Brell_osk.desktop ";

TEST(AgentsAway, LogoutIsHeldTheLauncherCountsAndFinishedAgentsAreNotifiedOncePerChange) {
  AppUnderTest app;
  PrivateBus bus({{"HOME", app.home().string()}});
  SessionStandIn session(bus);
  app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  app.start();
  int port = boardPort(app);
  ASSERT_GT(port, 0) << app.boardLog();
  fs::create_directories(app.home() / "work");
  postJson("http://127.0.0.1:" + std::to_string(port) + "/api/projects/register",
           "{\"path\":\"" + (app.home() / "work").string() + "\"}");

  // Another window takes the focus: the user is away.
  platform::SpawnOptions xmessage;
  xmessage.executable = "/usr/bin/xmessage";
  xmessage.arguments = {"-geometry", "+0+0", "-name", "brell-elsewhere", "elsewhere"};
  std::error_code error;
  ProcessGuard other(platform::Process::spawn(xmessage, error));
  ASSERT_TRUE(other) << error.message();
  std::string otherWindow;
  ASSERT_TRUE(waitUntil(
      [&] {
        otherWindow =
            runCommand("xdotool", {"search", "--onlyvisible", "--classname", "brell-elsewhere"}).output;
        return !otherWindow.empty();
      },
      20));
  otherWindow = otherWindow.substr(0, otherWindow.find('\n'));
  runCommand("xdotool", {"windowfocus", "--sync", otherWindow});
  ASSERT_TRUE(app.waitForTrace("window inactive", 10)) << testing::PrintToString(app.trace());

  // Two agents for 8 and 16 seconds: counted every few seconds, so each count is seen.
  startTask(port, 8);
  startTask(port, 16);
  EXPECT_TRUE(waitUntil(
      [&] {
        return !session.with(std::string(inhibitPrefix) + "cookie=1 reason=2 agents are working").empty();
      },
      20))
      << testing::PrintToString(session.lines());
  EXPECT_TRUE(session.waitFor(std::string(entry) + "count=2 visible=True", 10));
  EXPECT_TRUE(session.waitFor("Uninhibit cookie=2", 40)) << testing::PrintToString(session.lines());
  EXPECT_TRUE(session.waitFor(std::string(entry) + "count=0 visible=False", 10));
  auto all = session.lines();
  EXPECT_EQ(session.with("Inhibit "),
            (std::vector<std::string>{std::string(inhibitPrefix) + "cookie=1 reason=2 agents are working",
                                      std::string(inhibitPrefix) + "cookie=2 reason=1 agent is working"}));
  EXPECT_EQ(session.with("Uninhibit "),
            (std::vector<std::string>{"Uninhibit cookie=1", "Uninhibit cookie=2"}));
  EXPECT_EQ(session.with(entry), (std::vector<std::string>{std::string(entry) + "count=2 visible=True",
                                                           std::string(entry) + "count=1 visible=True",
                                                           std::string(entry) + "count=0 visible=False"}));
  // One notification per finish, naming the task and its project, the second in place of the first.
  EXPECT_EQ(
      session.with("Notify "),
      (std::vector<std::string>{
          "Notify id=1 replaces=0 summary=job finished · work body=1 agent is working. actions=default,",
          "Notify id=1 replaces=1 summary=All agents finished body=The last was job · work. "
          "actions=default,"}));

  // The window gets focus (the user clicks into it; without a window manager nothing else moves the focus):
  // the notification is taken back.
  runCommand("xdotool", {"windowfocus", "--sync", app.windowId()});
  EXPECT_TRUE(session.waitFor("CloseNotification id=1", 10)) << testing::PrintToString(session.lines());

  // Away again, an agent of 2 seconds finishes, perhaps between two counts: it is notified by its name, and
  // a click on its notification brings the window forward.
  runCommand("xdotool", {"windowfocus", "--sync", otherWindow});
  startTask(port, 2, "Fix login");
  ASSERT_TRUE(
      session.waitFor("Notify id=2 replaces=0 summary=All agents finished body=The last was Fix login · "
                      "work. actions=default,",
                      30))
      << testing::PrintToString(session.lines());
  onBus(bus, {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
              "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.TestClick", "2"});
  EXPECT_TRUE(waitUntil(
      [&] {
        return app.appLog().find(" notification clicked: the window was raised\n") != std::string::npos;
      },
      10))
      << app.appLog();
  EXPECT_EQ(session.with("Notify ").size(), 3u) << testing::PrintToString(session.lines());

  // Quitting while an agent works (the session ends the app) lifts the hold and hides the count.
  auto holds = session.with("Inhibit ").size();
  startTask(port, 3600);
  ASSERT_TRUE(waitUntil([&] { return session.with("Inhibit ").size() > holds; }, 20))
      << testing::PrintToString(session.lines());
  auto hold = session.with("Inhibit ").back();
  ASSERT_NE(hold.find(" reason=1 agent is working"), std::string::npos) << hold;
  auto cookie = hold.substr(hold.find("cookie="), hold.find(" reason=") - hold.find("cookie="));
  app.signal(SIGTERM);
  ASSERT_TRUE(app.waitForExit(30).has_value());
  EXPECT_TRUE(session.waitFor("Uninhibit " + cookie, 10)) << testing::PrintToString(session.lines());
  EXPECT_EQ(session.with(entry).back(), std::string(entry) + "count=0 visible=False");
  other.end();
}

TEST(AgentsAway, TheBoardPageOfOneProjectSaysWhatRunsInTheOthers) {
  AppUnderTest app;
  app.useBoardHook();
  app.start();
  int port = boardPort(app);
  ASSERT_GT(port, 0) << app.boardLog();
  for (const char* name : {"work", "other"}) {
    fs::create_directories(app.home() / name);
    postJson("http://127.0.0.1:" + std::to_string(port) + "/api/projects/register",
             "{\"path\":\"" + (app.home() / name).string() + "\"}");
  }
  startTask(port, 3600, "elsewhere", "other");
  // The project "work" is shown: its page says that nothing runs in it, and what runs in the other.
  ASSERT_TRUE(app.waitForReport("driver at ", 30));
  app.command(R"({"cmd":"go","url":"/?project=work#/cockpit"})");
  ASSERT_TRUE(app.waitForReport("driver at http://127.0.0.1:" + std::to_string(port) + "/?project=work", 30))
      << testing::PrintToString(app.reports());
  app.command(R"({"cmd":"waitText","selector":".summary"})");
  ASSERT_TRUE(app.waitForReport("shown ", 20));
  EXPECT_EQ(app.reportWith("shown "), "shown 0 tasks are running.");
  app.command(R"({"cmd":"waitText","selector":".other-projects"})");
  EXPECT_TRUE(app.waitForReport("shown 1 running in another project", 20))
      << testing::PrintToString(app.reports());
}

// The title names the project as the page does: by its name, not its slug; Recent Projects leaves out a
// folder deleted since, as a menu opens.
TEST(AgentsAway, TheTitleNamesTheProjectAndRecentProjectsDropAGoneFolderAsAMenuOpens) {
  AppUnderTest app;
  PrivateBus bus({{"HOME", app.home().string()}});
  app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  app.start();
  ASSERT_GT(boardPort(app), 0) << app.boardLog();
  fs::create_directories(app.home() / "src/with space");
  auto opened = app.runAgain({"--", (app.home() / "src/with space").string()});
  EXPECT_EQ(opened.status, 0) << opened.output;
  EXPECT_TRUE(waitUntil([&] { return !app.tracedWith("title with space — Brell_osk").empty(); }, 30))
      << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.tracedWith("title with-space").empty());

  // Recent Projects: a folder deleted while the window has focus leaves the list when a menu opens.
  fs::create_directories(app.home() / "src/gone");
  EXPECT_EQ(app.runAgain({"--", (app.home() / "src/gone").string()}).status, 0);
  ASSERT_TRUE(app.waitForTrace("menu recentProjects: ~/src/gone | ~/src/with space | - | Clear Menu", 30))
      << testing::PrintToString(app.trace());
  app.key("shift");
  fs::remove(app.home() / "src/gone");
  app.key("F10");
  EXPECT_TRUE(app.waitForTrace("menu recentProjects: ~/src/with space | - | Clear Menu", 10))
      << testing::PrintToString(app.trace());
  app.key("Escape");
  app.signal(SIGTERM);
  EXPECT_TRUE(app.waitForExit(30).has_value());
}

TEST(AgentsAway, FoldersFromASecondStartOpenInTheFirstWindowAndListAsRecentProjects) {
  AppUnderTest app;
  PrivateBus bus({{"HOME", app.home().string()}});
  app.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  app.start();
  ASSERT_GT(boardPort(app), 0) << app.boardLog();
  for (const char* name : {"alpha", "beta"}) fs::create_directories(app.home() / "src" / name);

  // A folder after "--"; then one with a slash at its end beside an option that the app does not know.
  auto first = app.runAgain({"--", (app.home() / "src/alpha").string()});
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 5));
  EXPECT_TRUE(waitUntil([&] { return !app.tracedWith("title alpha — Brell_osk").empty(); }, 30))
      << testing::PrintToString(app.trace());
  auto second = app.runAgain({(app.home() / "src/beta/").string(), "--not-an-option-we-know"});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(waitUntil([&] { return !app.tracedWith("title beta — Brell_osk").empty(); }, 30));
  EXPECT_TRUE(app.traced("open folders " + (app.home() / "src/beta").string()));
  EXPECT_TRUE(app.waitForTrace("menu recentProjects: ~/src/beta | ~/src/alpha | - | Clear Menu", 10))
      << testing::PrintToString(app.trace());
  auto log = app.appLog();
  EXPECT_NE(log.find(" opened again with a folder: the running window was raised\n"), std::string::npos)
      << log;
  auto trace = app.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "sandbox on"), 1) << "one app";
  // In GTK's recent-files store, under the app's group. GTK writes the store a moment after a change, not at
  // once.
  std::string store;
  EXPECT_TRUE(waitUntil(
      [&] {
        store = readFile(app.home() / ".local/share/recently-used.xbel");
        return store.find("src/alpha") != std::string::npos &&
               store.find("<bookmark:group>Brell_osk</bookmark:group>") != std::string::npos;
      },
      10))
      << store;

  // The menu's second item reopens alpha; a deleted folder leaves the list; Clear Menu empties it.
  auto activate = [&](const std::string& action) {
    return onBus(bus,
                 {"call", "--session", "--dest", "com.brellosk.Brell_osk", "--object-path",
                  "/com/brellosk/Brell_osk", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"});
  };
  activate("openRecentProject1");
  EXPECT_TRUE(app.waitForTrace("menu recentProjects: ~/src/alpha | ~/src/beta | - | Clear Menu", 10))
      << testing::PrintToString(app.trace());
  fs::remove_all(app.home() / "src/beta");
  activate("openRecentProject1");
  EXPECT_TRUE(app.waitForTrace("menu recentProjects: ~/src/alpha | - | Clear Menu", 10))
      << testing::PrintToString(app.trace());
  activate("clearRecentProjects");
  EXPECT_TRUE(app.waitForTrace("menu recentProjects: Clear Menu (disabled)", 10))
      << testing::PrintToString(app.trace());
  app.signal(SIGTERM);
  ASSERT_TRUE(app.waitForExit(30).has_value());
  EXPECT_EQ(readFile(app.home() / ".local/share/recently-used.xbel").find("src/alpha"), std::string::npos);
}

}  // namespace
}  // namespace testing_support
