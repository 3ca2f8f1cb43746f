// The board view of the real app under X, against the real bundled board server with the test hook: links
// and windows that leave the board, the page's dialogs, the title, and opening a project from the page,
// from its own frame and from a frame of another origin.

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "tests/display/app_under_test.h"

namespace testing_support {
namespace {

// A desktop handler for web and mail addresses in the test's HOME, which writes each address it gets to a
// file; returns that file.
std::filesystem::path installTestBrowser(AppUnderTest& app) {
  auto opened = app.home() / "opened.txt";
  auto opener = app.home() / "opener.sh";
  writeFile(opener, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n", 0755);
  writeFile(app.home() / ".local/share/applications/brell-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + opener.string() +
                " %u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  writeFile(app.home() / ".config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=brell-test-browser.desktop\n"
            "x-scheme-handler/https=brell-test-browser.desktop\n"
            "x-scheme-handler/mailto=brell-test-browser.desktop\n");
  return opened;
}

bool waitForLine(const std::filesystem::path& file, const std::string& line, double seconds) {
  return waitUntil([&] { return readFile(file).find(line + "\n") != std::string::npos; }, seconds);
}

size_t reportCount(const AppUnderTest& app, const std::string& prefix) {
  auto lines = app.reports();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Gives the page's driver a command that waits for a click, and clicks.
void clickThrough(AppUnderTest& app, const std::string& json, const std::string& armed) {
  auto before = reportCount(app, "armed " + armed);
  app.command(json);
  ASSERT_TRUE(waitUntil([&] { return reportCount(app, "armed " + armed) > before; }, 20));
  app.click();
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

class AppWebView : public ::testing::Test {
 public:
  void SetUp() override {
    opened = installTestBrowser(app);
    app.useBoardHook();
    // A message that GTK or WebKit finds malformed aborts the app instead of passing as a warning.
    app.setEnv("G_DEBUG", "fatal-criticals");
    app.start();
    ASSERT_TRUE(app.waitForTrace("board load finished http://127.0.0.1:", 40)) << app.boardLog();
    port = portOf(app.tracedWith("board load finished http://127.0.0.1:"));
    ASSERT_TRUE(app.waitForReport("driver at ", 20));
    boardURI = "board uri http://127.0.0.1:" + std::to_string(port) + "/#/cockpit";
  }
  void TearDown() override {
    app.signal(SIGTERM);
    EXPECT_TRUE(app.waitForExit(30).has_value());
  }

  AppUnderTest app;
  std::filesystem::path opened;
  int port = 0;
  std::string boardURI;
};

TEST_F(AppWebView, WebAddressesAndNewWindowsGoToTheDesktopWhileLocalOnesStayInside) {
  clickThrough(app, R"({"cmd":"link","url":"https://example.com/outside"})", "link");
  EXPECT_TRUE(waitForLine(opened, "https://example.com/outside", 20)) << readFile(opened);
  EXPECT_TRUE(app.traced("board navigation kept out https://example.com/outside"));

  clickThrough(app, R"({"cmd":"link","url":"https://example.com/blank","target":"_blank"})", "link");
  EXPECT_TRUE(waitForLine(opened, "https://example.com/blank", 20)) << readFile(opened);

  clickThrough(app, R"({"cmd":"open","url":"https://example.com/popup"})", "open");
  EXPECT_TRUE(waitForLine(opened, "https://example.com/popup", 20)) << readFile(opened);
  EXPECT_TRUE(app.waitForReport("window.open gave null", 10)) << testing::PrintToString(app.reports());

  // The board view stayed where it was throughout: its one board page load, at the cockpit.
  EXPECT_EQ(countWith(app.trace(), "board load started http"), 1u) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.traced(boardURI));

  // Another port of this machine stays inside the view and opens nothing.
  clickThrough(app, R"({"cmd":"link","url":"/frame.html","foreign":true})", "link");
  EXPECT_TRUE(app.waitForTrace("board load finished http://localhost:", 20))
      << testing::PrintToString(app.trace());
  EXPECT_EQ(readFile(opened).find("localhost"), std::string::npos);
}

TEST_F(AppWebView, AWindowOpenedWithoutAClickGoesOutOnlyFromTheBoardsOwnFrames) {
  // After a timer, from the board page itself: the browser gets it; the page gets no window.
  app.command(R"({"cmd":"openLater","url":"https://example.com/later"})");
  EXPECT_TRUE(waitForLine(opened, "https://example.com/later", 20)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.waitForReport("late window.open gave null", 10)) << testing::PrintToString(app.reports());

  // The same from a frame of another origin inside the board page: nothing opens.
  app.command(R"({"cmd":"frame","open":"https://example.com/foreign-later"})");
  ASSERT_TRUE(app.waitForReport("foreign late window.open gave null", 20))
      << testing::PrintToString(app.reports());
  waitUntil([] { return false; }, 2);
  EXPECT_EQ(readFile(opened).find("foreign-later"), std::string::npos) << readFile(opened);
  EXPECT_NE(app.appLog().find("window request refused (no click, from http://localhost:"), std::string::npos)
      << app.appLog();

  // A click's window.open reaches the browser once, not once more through the board's own path.
  clickThrough(app, R"({"cmd":"open","url":"https://example.com/clicked"})", "open");
  ASSERT_TRUE(app.waitForReport("window.open gave null", 10)) << testing::PrintToString(app.reports());
  waitUntil([] { return false; }, 2);
  auto text = readFile(opened);
  EXPECT_EQ(text.find("https://example.com/clicked\n"), text.rfind("https://example.com/clicked\n")) << text;
  EXPECT_NE(text.find("https://example.com/clicked\n"), std::string::npos) << text;
}

TEST_F(AppWebView, ConfirmAndPromptGiveWhatTheUserAnswered) {
  struct Case {
    std::string command, shown;
    std::vector<std::string> keys;
    std::string report;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"confirm","text":"Go on?"})",
       "alert Go on? [OK, Cancel]",
       {"Return"},
       "confirm Go on? true"},
      {R"({"cmd":"confirm","text":"Stop?"})", "alert Stop? [OK, Cancel]", {"Escape"}, "confirm Stop? false"},
      {R"({"cmd":"prompt","text":"Name?","preset":"Ann B"})",
       "alert Name? [OK, Cancel] field Ann B",
       {"Return"},
       "prompt Name? \"Ann B\""},
      {R"({"cmd":"prompt","text":"Empty?","preset":"x y"})",
       "alert Empty? [OK, Cancel] field x y",
       {"ctrl+a", "BackSpace", "Return"},
       "prompt Empty? \"\""},
      {R"({"cmd":"prompt","text":"None?","preset":"z"})",
       "alert None? [OK, Cancel] field z",
       {"Escape"},
       "prompt None? null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    app.command(c.command);
    ASSERT_TRUE(app.waitForTrace(c.shown, 20)) << testing::PrintToString(app.trace());
    for (const auto& key : c.keys) ASSERT_TRUE(app.dialogKey(key));
    EXPECT_TRUE(app.waitForReport(c.report, 20)) << testing::PrintToString(app.reports());
  }
}

TEST_F(AppWebView, OpenFolderFromTheBoardRegistersTheChosenFolderButNotFromAnotherOrigin) {
  // File > Open Project… (Ctrl+O) shows the chooser; cancelling it does nothing.
  app.key("ctrl+o");
  ASSERT_TRUE(app.waitForTrace("folder chooser shown Choose a project folder", 20))
      << testing::PrintToString(app.trace());
  ASSERT_TRUE(app.dialogKey("Escape"));
  ASSERT_TRUE(app.waitForTrace("folder chooser cancelled", 10));

  // The title follows the project of the page's address, decoded.
  app.command(R"({"cmd":"go","url":"/?project=My%20Project#/cockpit"})");
  ASSERT_TRUE(app.waitForTrace("title My Project \u2014 Brell_osk", 20))
      << testing::PrintToString(app.trace());
  EXPECT_EQ(app.windowTitle(), "My Project \u2014 Brell_osk");
  ASSERT_TRUE(waitUntil([&] { return reportCount(app, "driver at ") == 2; }, 20));

  // A frame of another origin inside the board page posts "open-folder": ignored.
  app.command(R"({"cmd":"frame"})");
  ASSERT_TRUE(app.waitForReport("foreign posted", 20)) << testing::PrintToString(app.reports());
  ASSERT_TRUE(app.waitForTrace("board script message brellosk from http://localhost:", 20))
      << testing::PrintToString(app.trace());
  // The board page itself posts the same message: the chooser opens (and only now).
  auto shown = [&] { return countWith(app.trace(), "folder chooser shown "); };
  EXPECT_EQ(shown(), 1u) << "only the menu's";
  app.command(R"({"cmd":"post"})");
  ASSERT_TRUE(waitUntil([&] { return shown() == 2; }, 20)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.traced("board script message brellosk from http://127.0.0.1:" + std::to_string(port)));

  // The real chooser, typed into: a folder whose path holds quotes, a backslash, spaces and non-ASCII
  // letters.
  auto folder = app.home() / "ünï \"q\" \\ it's";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(app.dialogKey("ctrl+l"));
  ASSERT_TRUE(app.dialogType(folder.string()));
  ASSERT_TRUE(app.dialogKey("Return"));
  ASSERT_TRUE(app.waitForTrace("folder chosen ", 20)) << testing::PrintToString(app.trace());
  EXPECT_TRUE(app.traced("folder chosen " + folder.string())) << app.tracedWith("folder chosen ");

  // The page registered it and went to the project's cockpit; the title shows the project.
  ASSERT_TRUE(
      app.waitForTrace("board load finished http://127.0.0.1:" + std::to_string(port) + "/?project=", 20))
      << testing::PrintToString(app.trace());
  auto projects = getWithKey("http://127.0.0.1:" + std::to_string(port) + "/api/projects");
  EXPECT_NE(projects.find("\"path\":\"" + jsonEscaped(folder.string()) + "\""), std::string::npos)
      << projects;
  // The title names the project as the board does: by its name, the folder's own, quotes and all.
  EXPECT_TRUE(app.waitForTrace("title " + folder.filename().string() + " \u2014 Brell_osk", 20))
      << testing::PrintToString(app.trace());
}

TEST_F(AppWebView, FindReloadAndTheEditCommandsWorkInTheBoardPage) {
  auto active = [&](const std::string& expected) {
    auto before = reportCount(app, "active ");
    app.command(R"({"cmd":"active"})");
    EXPECT_TRUE(waitUntil([&] { return reportCount(app, "active ") > before; }, 10));
    auto lines = app.reports();
    std::string last;
    for (const auto& l : lines) {
      if (l.rfind("active ", 0) == 0) last = l;
    }
    EXPECT_EQ(last, "active " + expected);
  };
  // Find… (Ctrl+F) gives the keyboard to the page's search field.
  app.key("ctrl+f");
  active("INPUT search \"\"");
  for (const char* letter : {"a", "b", "c"}) app.key(letter);
  active("INPUT search \"abc\"");
  // Select All, Cut, Paste and Undo act on the page's field.
  app.key("ctrl+a");
  app.key("ctrl+x");
  active("INPUT search \"\"");
  app.key("ctrl+v");
  app.key("ctrl+v");
  active("INPUT search \"abcabc\"");
  app.key("ctrl+z");
  active("INPUT search \"abc\"");

  // Reload (Ctrl+R) loads the same page again.
  auto drivers = reportCount(app, "driver at ");
  app.key("ctrl+r");
  EXPECT_TRUE(app.waitForTrace("board reload", 10));
  EXPECT_TRUE(waitUntil([&] { return reportCount(app, "driver at ") > drivers; }, 20));
  EXPECT_EQ(
      countWith(app.trace(), "board load started http://127.0.0.1:" + std::to_string(port) + "/#/cockpit"),
      2u)
      << testing::PrintToString(app.trace());
}

TEST_F(AppWebView, BoardThatCannotRegisterTheFolderIsReportedInAnAlert) {
  auto folder = app.home() / "project";
  std::filesystem::create_directories(folder);
  struct Case {
    std::string answer, alert;
  };
  const std::vector<Case> cases = {
      {R"({"status":500,"body":"{\"message\":\"the disk is full\"}"})", "the disk is full"},
      {R"({"status":200,"body":"{\"error\":\"no slug here\"}"})", "no slug here"},
      {R"({"status":404,"body":"{}"})", "unknown reason"},
  };
  auto control = app.useBoardHook();
  size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    writeFile(control / "register-answer", c.answer);
    app.key("ctrl+o");
    ASSERT_TRUE(waitUntil([&] { return countWith(app.trace(), "folder chooser shown ") > shown; }, 20));
    shown = countWith(app.trace(), "folder chooser shown ");
    ASSERT_TRUE(app.dialogKey("ctrl+l"));
    ASSERT_TRUE(app.dialogType(folder.string()));
    ASSERT_TRUE(app.dialogKey("Return"));
    auto line = "alert Brell_osk could not open this folder: " + c.alert;
    ASSERT_TRUE(app.waitForTrace(line, 20)) << testing::PrintToString(app.trace());
    ASSERT_TRUE(app.dialogKey("Return"));
    ASSERT_TRUE(waitUntil([&] { return !app.windowId().empty() && app.running(); }, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The board view stayed on the cockpit: no project was opened.
  EXPECT_EQ(
      countWith(app.trace(), "board load started http://127.0.0.1:" + std::to_string(port) + "/?project="),
      0u);
}

}  // namespace
}  // namespace testing_support
