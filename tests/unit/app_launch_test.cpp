// The launch sequence, the failure reports, SIGTERM and termination, and `go`, on the fake platform.

#include <algorithm>
#include <csignal>

#include "app/menu_commands.h"
#include "tests/unit/app_fixture.h"
#include "ui/js_string.h"
#include "ui/web_policy.h"

namespace testing_support {
namespace {

constexpr const char* logLine = "\nLog: ~/.local/state/Brell_osk/board.log";

using AppLaunch = AppFixture;

TEST_F(AppLaunch, BoardThatAnswersIsShownAtItsCockpitAfterTheStartIsRecorded) {
  launch();
  ASSERT_TRUE(app.menu.has_value());
  ASSERT_TRUE(app.window && app.window->presented);
  EXPECT_EQ(app.window->options.title, "Brell_osk");
  EXPECT_EQ(app.window->options.frameName, "BrellOSKMain");
  EXPECT_TRUE(app.signalHandlers.count(SIGTERM));
  // Board view at the back, then the start picture, then the label.
  EXPECT_EQ(app.window->stacking, (std::vector<std::string>{"web", "web", "label"}));
  // The label says what the start picture will say until the picture has painted.
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), "Starting the board…");
  EXPECT_EQ(events, (std::vector<std::string>{"start board", "wait 30"}));
  EXPECT_EQ(web().loads, (std::vector<std::string>{"about:blank"})) << "the board view's web process starts";

  // Each launch job reports in the log; the plugin's CLI run waits for the board's answer, and then for the
  // start picture to go.
  EXPECT_EQ(logLines, (std::vector<std::string>{"brell-osk command: written", "desktop entry: unchanged"}));

  ready(true);
  EXPECT_EQ(logLines, (std::vector<std::string>{"brell-osk command: written", "desktop entry: unchanged"}))
      << "the board page loads under the start picture";

  EXPECT_EQ(events, (std::vector<std::string>{"start board", "wait 30", "reportStarted"}));
  EXPECT_EQ(loadsWhenReported, 1) << "reported before the board view loads the board";
  EXPECT_EQ(web().loads, (std::vector<std::string>{"about:blank", "http://127.0.0.1:4242/#/cockpit"}));
  EXPECT_EQ(queue.repeating(), 1u) << "the start picture is watched";
  EXPECT_FALSE(status().hidden()) << "the start picture has not painted yet";

  // Once the start page has loaded and painted, the label goes; the picture stays.
  startView()->currentURL = startView()->loads.at(0);
  delegate->webViewDidFinishNavigation(*startView());
  queue.runDue();
  EXPECT_TRUE(status().hidden());
  EXPECT_NE(delegate->picture->view(), nullptr);
}

TEST_F(AppLaunch, FailuresShowTheirSentenceAndTheLogPlaceAndDropTheStartPicture) {
  struct Case {
    const char* name;
    std::function<void(AppFixture&)> cause;
    std::string message;
    bool boardHidden;
  };
  const std::vector<Case> cases = {
      {"start throws", [](AppFixture&) {}, "The board could not start: ", false},
      {"no answer", [](AppFixture& f) { f.ready(false); }, "The board did not answer in 30 seconds.", false},
      {"exit 1 while shown, past the restarts",
       [](AppFixture& f) {
         f.ready(true);
         f.boardEndsForGood(1);
       },
       "The board stopped (exit 1). Quit and open Brell_osk again.", true},
  };
  // A data folder that cannot be written is named first, on a line of its own.
  for (std::optional<std::string> problem :
       {std::optional<std::string>(), std::optional<std::string>("The disk is full")})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + std::string(" / ") + problem.value_or("no storage problem"));
      storageProblem = problem;
      startError.reset();
      if (std::string(c.name) == "start throws") startError = "cannot run node";
      events.clear();
      logLines.clear();
      launch();
      auto* start = startView();
      ASSERT_NE(start, nullptr);
      c.cause(*this);
      queue.runDue();

      EXPECT_FALSE(status().hidden());
      std::string expected = problem ? *problem + ".\n" + c.message : c.message;
      EXPECT_EQ(status().text().rfind(expected, 0), 0u) << status().text();
      EXPECT_EQ(status().text().substr(status().text().size() - std::string(logLine).size()), logLine);
      EXPECT_EQ(delegate->picture->view(), nullptr);
      EXPECT_TRUE(start->removed);
      EXPECT_EQ(web().hidden, c.boardHidden);
      if (startError || std::string(c.name) == "no answer") {
        EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "plugin: active 1.0"), 1)
            << "the plugin job runs once the board failed";
      }
      if (startError) {
        EXPECT_EQ(events, (std::vector<std::string>{"start board"})) << "no probe after a failed start";
        EXPECT_NE(status().text().find("cannot run node"), std::string::npos);
      }
      delegate.reset();
    }
}

TEST_F(AppLaunch, TheBoardStartsOnlyOnceTheLoginShellHasToldItsPath) {
  holdLoginPath = true;
  launch();
  // The window and the jobs are there while the shell still runs.
  EXPECT_TRUE(app.window && app.window->presented);
  EXPECT_EQ(logLines, (std::vector<std::string>{"brell-osk command: written", "desktop entry: unchanged"}));
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(loginPathDone);
  loginPathDone("/home/u/.local/bin:/usr/bin");
  EXPECT_EQ(events, (std::vector<std::string>{"start board", "wait 30"}));
  EXPECT_EQ(boardPath, "/home/u/.local/bin:/usr/bin");

  // A quit before the shell answers: the late answer starts nothing.
  events.clear();
  delegate.reset();
  launch();
  delegate->applicationWillTerminate();
  events.clear();
  loginPathDone("/usr/bin");
  EXPECT_TRUE(events.empty());
}

TEST_F(AppLaunch, BoardCommandsAfterTheBoardStoppedKeepTheFailureText) {
  const std::string stopped =
      std::string("The board stopped (exit 1). Quit and open Brell_osk again.") + logLine;
  // The last exit report overtakes the readiness answer; then a menu command, with and without a board page.
  launch();
  boardEndsForGood(1);
  ready(true);
  delegate->go("#/cockpit/work");
  web().currentURL = "http://127.0.0.1:4242/#/cockpit";
  delegate->go("#/cockpit");
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), stopped);
  EXPECT_TRUE(web().hidden);
  EXPECT_EQ(web().loads, (std::vector<std::string>{"about:blank"})) << "the board is never loaded";
  EXPECT_TRUE(web().scripts.empty());
  EXPECT_EQ(std::count(events.begin(), events.end(), "reportStarted"), 0);
}

TEST_F(AppLaunch, SigtermLogsSettlesAndQuitsWithoutAskingEvenAfterTheDelegateIsGone) {
  launch();
  auto handler = app.signalHandlers.at(SIGTERM);
  logLines.clear();
  handler();
  EXPECT_EQ(logLines, (std::vector<std::string>{"SIGTERM: quitting and stopping the board"}));
  EXPECT_EQ(delegate->quit->state(), QuitController::State::Settled);
  EXPECT_EQ(app.terminateNowRequests, 1);
  EXPECT_EQ(app.terminateRequests, 0) << "the application does not ask the delegate again";
  EXPECT_EQ(delegate->applicationShouldTerminate(), platform::TerminateReply::Now);

  delegate.reset();
  handler();  // holds the delegate weakly: logs and quits all the same
  EXPECT_EQ(logLines.size(), 2u);
  EXPECT_EQ(app.terminateNowRequests, 2);
}

TEST_F(AppLaunch, TerminationStopsTheBoardBeforeTheUpdateStepOnce) {
  launch();
  ready(true);
  events.clear();
  logLines.clear();
  delegate->applicationWillTerminate();
  delegate->applicationWillTerminate();
  EXPECT_EQ(events, (std::vector<std::string>{"stop board"}));
  EXPECT_EQ(logLines, (std::vector<std::string>{"update on quit: skipped: nothing staged"}));
  EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppLaunch, LateBoardReportsAfterTheDelegateIsGoneDoNothing) {
  launch();
  auto onExit = delegate->session().board()->onExit;
  auto board = delegate->session().board();
  delegate.reset();
  onExit(1);
  ready(true);
  EXPECT_EQ(std::count(events.begin(), events.end(), "reportStarted"), 0);
}

TEST_F(AppLaunch, GoNavigatesInPlaceOnTheBoardAndLoadsOtherwise) {
  create();
  delegate->buildWindow();
  EXPECT_EQ(web().loads, (std::vector<std::string>{"about:blank"}))
      << "the web process starts with the window";
  web().loads.clear();
  delegate->go("#/ledger");
  EXPECT_TRUE(web().loads.empty()) << "before the board has a port nothing happens";
  EXPECT_FALSE(status().hidden()) << "no board yet: the starting text stays";

  delegate->startBoard("/usr/bin");  // on port 4242, not answered yet
  delegate->go("#/cockpit");
  EXPECT_EQ(web().loads, (std::vector<std::string>{"http://127.0.0.1:4242/#/cockpit"}));

  web().currentURL = "http://127.0.0.1:4242/#/cockpit";
  delegate->go("#/cockpit/work");
  EXPECT_EQ(web().loads.size(), 1u) << "no reload";
  EXPECT_EQ(web().scripts.back(), "location.hash = \"#\\/cockpit\\/work\"");

  web().currentURL = "http://localhost:4242/";
  delegate->go("#/cockpit/settings/check");
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4242/#/cockpit/settings/check");
  // Another port of 127.0.0.1 is not the board either: its hash is not the board's route.
  web().currentURL = "http://127.0.0.1:5000/#/x";
  auto scripts = web().scripts.size();
  delegate->go("#/cockpit");
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4242/#/cockpit");
  EXPECT_EQ(web().scripts.size(), scripts);
  EXPECT_EQ(queue.repeating(), 1u) << "watching twice keeps one timer";
}

TEST_F(AppLaunch, MissingStartPageLeavesTheStartingLabel) {
  removeStartPage();
  create();
  delegate->buildWindow();
  EXPECT_EQ(delegate->picture->view(), nullptr);
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), "Starting the board…");
  delegate->picture->watch();
  delegate->picture->overBoard();
  delegate->picture->drop(0);
  delegate->picture->poll();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_TRUE(web().scripts.empty());

  delegate->startBoard("/usr/bin");
  delegate->go("#/cockpit");
  EXPECT_TRUE(status().hidden());
}

TEST_F(AppLaunch, RememberedThemeReachesOnlyTheStartPageAndTheWindowFollowsTheDesktop) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> scripts;
    bool desktopDark = false;
  };
  const std::vector<Case> cases = {
      {"dark", {"window.boskAppTheme = \"dark\";"}, false},
      {"light", {"window.boskAppTheme = \"light\";"}, true},
      {"Dark", {}, false},
      {"blue", {}, true},
      {std::nullopt, {}, false},
      {std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + (c.desktopDark ? ", desktop dark" : ", desktop light"));
    app.desktopDark = c.desktopDark;
    app.storedDefaults.values.clear();
    if (c.stored) app.storedDefaults.values["Brell_oskStartTheme"] = *c.stored;
    create();
    delegate->buildWindow();
    ASSERT_NE(startView(), nullptr);
    EXPECT_EQ(startView()->options.documentStartScripts, c.scripts);
    // The window's appearance is what web pages see as the system's theme: the desktop's, whatever the board
    // chose last time.
    EXPECT_EQ(app.darkAppearance, std::optional<bool>(c.desktopDark));
    EXPECT_TRUE(startView()->options.ephemeral);
    EXPECT_TRUE(startView()->options.passThrough);
    EXPECT_FALSE(web().options.ephemeral);
    EXPECT_TRUE(web().options.documentStartScripts.empty());
    EXPECT_EQ(startView()->loads.at(0).rfind("file://", 0), 0u);

    // A change on the desktop while the app runs reaches the window and the pages.
    delegate->applicationDesktopAppearanceChanged(!c.desktopDark);
    EXPECT_EQ(app.darkAppearance, std::optional<bool>(!c.desktopDark));
  }
}

TEST_F(AppLaunch, MenuCommandsLeadToTheirRoutes) {
  create();
  delegate->buildWindow();
  delegate->startBoard("/usr/bin");
  web().currentURL = "http://127.0.0.1:4242/";
  auto bar = delegate->buildMenu();
  ASSERT_EQ(bar.menus.size(), 5u);

  std::map<std::string, const platform::MenuItem*> byTitle;
  for (const auto& menu : bar.menus) {
    for (const auto& item : menu->items) byTitle[menu->title + "/" + item.title] = &item;
  }
  // Each navigation command changes the page's route in place, to a screen that the board page has; the View
  // menu's names are the titles of the page's tabs.
  const auto page = readFile(sourceDir() / "resources/brell-osk/board/packages/board/page/app.js");
  auto screenTitle = [&page](std::string_view route) -> std::optional<std::string> {
    auto screen = page.find("'" + std::string(route) + "': {");
    if (screen == std::string::npos) return std::nullopt;
    auto title = page.find("title: '", screen);
    if (title == std::string::npos) return std::nullopt;
    title += std::string_view("title: '").size();
    return page.substr(title, page.find('\'', title) - title);
  };
  for (const auto& row : menuCommands()) {
    if (row.kind != MenuCommand::Kind::Route) continue;
    auto title = std::string(row.menu) + "/" + std::string(row.title);
    SCOPED_TRACE(title);
    ASSERT_TRUE(byTitle.count(title));
    ASSERT_TRUE(byTitle[title]->handler);
    byTitle[title]->handler();
    EXPECT_EQ(web().scripts.back(), "location.hash = " + jsString(std::string(row.route)));
    auto screen = screenTitle(row.route);
    ASSERT_TRUE(screen) << "the board page has no screen " << row.route;
    if (row.menu == "View") {
      EXPECT_EQ(*screen, row.title);
    }
  }
  EXPECT_EQ(web().loads.size(), 1u) << "no reload";
  // Home and Switch Project… lead to the same first screen; the update check only shows its screen.
  for (const char* title : {"View/Cockpit", "File/Switch Project…"}) {
    byTitle[title]->handler();
    EXPECT_EQ(web().scripts.back(), "location.hash = \"#\\/cockpit\"") << title;
  }
  byTitle["Help/Check for Updates…"]->handler();
  EXPECT_EQ(web().scripts.back(), "location.hash = \"#\\/cockpit\\/settings\\/check\"");
  EXPECT_FALSE(byTitle["File/Pause all agents"]->enabled);
  EXPECT_FALSE(byTitle["File/Pause all agents"]->handler);
  EXPECT_EQ(byTitle["View/Work"]->key, "2");
  // The commands of a desktop's conventions: full screen on F11 alone, Quit (Ctrl+Q) at the end of File.
  EXPECT_EQ(byTitle["View/Full Screen"]->key, "F11");
  EXPECT_EQ(byTitle["View/Full Screen"]->modifiers, 0u);
  EXPECT_EQ(byTitle["View/Full Screen"]->standard, platform::StandardAction::ToggleFullScreen);
  EXPECT_EQ(bar.menus[0]->items.back().title, "Quit");
  EXPECT_EQ(bar.menus[0]->items.back().key, "q");
  EXPECT_EQ(bar.menus[0]->items.back().standard, platform::StandardAction::Terminate);
  // Nothing of a global application menu that hides applications or brings all windows forward.
  for (const auto& [title, item] : byTitle) {
    SCOPED_TRACE(title);
    for (auto standard :
         {platform::StandardAction::HideApplication, platform::StandardAction::HideOtherApplications,
          platform::StandardAction::UnhideAllApplications, platform::StandardAction::ArrangeInFront})
      EXPECT_NE(item->standard, standard);
  }
  EXPECT_TRUE(bar.menus[3]->windowsMenu);
  EXPECT_TRUE(bar.menus[4]->helpMenu);

  // Show Board Log hands the log folder to the file manager; when nothing takes it, the user is told where
  // the logs are.
  byTitle["Help/Show Board Log"]->handler();
  ASSERT_EQ(app.shownFolders.size(), 1u);
  EXPECT_EQ(app.shownFolders[0], Bundle_::logDir());
  EXPECT_TRUE(app.alerts.empty());
  app.folderShows = false;
  byTitle["Help/Show Board Log"]->handler();
  ASSERT_EQ(app.alerts.size(), 1u);
  EXPECT_EQ(app.alerts[0].message, AppDelegate::noFileManagerText);
  EXPECT_EQ(app.alerts[0].informative, "~/.local/state/Brell_osk");
  EXPECT_TRUE(app.opened.empty());

  // Help opens the help site in the browser; About shows the app's name and the bundle's version.
  byTitle["Help/Brell_osk Help"]->handler();
  ASSERT_EQ(app.opened.size(), 1u);
  EXPECT_EQ(app.opened[0].rfind("https://", 0), 0u);
  EXPECT_TRUE(WebPolicy::opensNewWindowOutside(app.opened[0]))
      << "the help is a page of the web, not the board's";
  byTitle["Help/About Brell_osk"]->handler();
  EXPECT_EQ(app.abouts, std::vector<std::string>{"Brell_osk " + Bundle_::version()});
}

// The menu system keeps one command per name: rows that share a name must do one thing, or the later row
// would silently do what the first one does.
TEST(MenuCommands, RowsOfOneNameDoTheSameThing) {
  std::map<std::string_view, const MenuCommand*> byAction;
  for (const auto& row : menuCommands()) {
    SCOPED_TRACE(std::string(row.menu) + "/" + std::string(row.title));
    if (row.kind == MenuCommand::Kind::Separator || row.kind == MenuCommand::Kind::RecentProjects ||
        row.kind == MenuCommand::Kind::Placeholder) {
      EXPECT_TRUE(row.action.empty()) << "an item without a command has no command name";
      continue;
    }
    ASSERT_FALSE(row.action.empty());
    if (row.kind == MenuCommand::Kind::Delegate) {
      EXPECT_NE(row.run, nullptr);
    }
    if (row.kind == MenuCommand::Kind::Standard) {
      EXPECT_NE(row.standard, platform::StandardAction::None);
    }
    auto [first, added] = byAction.emplace(row.action, &row);
    if (added) continue;
    EXPECT_EQ(first->second->kind, row.kind);
    EXPECT_EQ(first->second->route, row.route);
    EXPECT_EQ(first->second->run, row.run);
    EXPECT_EQ(first->second->standard, row.standard);
  }
  EXPECT_EQ(byAction.at("showHome")->route, homeRoute);
}

}  // namespace
}  // namespace testing_support
