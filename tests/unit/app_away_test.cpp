// While the user is away, on the fake platform: the running agents' count kept from the board page, what the
// desktop is told of it (the hold on logout, the launcher count, the notifications), and the folders that
// come from outside with the recent projects they leave.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/quit_question.h"
#include "app/running_work.h"
#include "app/working_watch.h"
#include "board/bundle.h"
#include "tests/unit/app_fixture.h"
#include "ui/js_string.h"
#include "ui/open_project.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// A board task as the running summary names it: "id:title:project".
struct Named {
  std::string id, title, project;
};

// The board's running summary as the page's answer gives it.
platform::ScriptValue summary(const std::vector<Named>& running, int finished = 0,
                              const std::vector<Named>& lastFinished = {}) {
  auto tasks = [](const std::vector<Named>& list) {
    auto out = nlohmann::json::array();
    for (const auto& t : list) {
      out.push_back({{"id", t.id},
                     {"title", t.title},
                     {"project", t.project},
                     {"projectName", t.project},
                     {"state", "running"}});
    }
    return out;
  };
  return nlohmann::json{{"revision", 7},
                        {"running", tasks(running)},
                        {"finished", finished},
                        {"lastFinished", tasks(lastFinished)}}
      .dump();
}

// What a board without the summary gives: the number alone.
platform::ScriptValue onlyCount(int count) {
  return "{\"count\":" + std::to_string(count) + "}";
}

const Named fixLogin{"a", "Fix login", "alpha"}, tidy{"b", "Tidy", "beta"}, docs{"c", "Write docs", "alpha"},
    ship{"d", "Ship", "alpha"};

class AgentsAway : public AppFixture {
 public:
  // Launched, the board answered and its page finished loading: the first count is under way.
  void launchShown() {
    launch();
    ready(true);
    queue.runDue();
    delegate->webViewDidFinishNavigation(web());
  }
  size_t counts() {
    return static_cast<size_t>(
        std::count(web().scripts.begin(), web().scripts.end(), std::string(RunningWork::script)));
  }
  // Answers the counts under way (not the start picture's probes) with `value`.
  size_t answerCounts(const platform::ScriptValue& value) {
    std::vector<FakeWebView::Evaluation> answering;
    auto& pending = web().pending;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->script == RunningWork::script) {
        answering.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& e : answering) e.done(value);
    return answering.size();
  }
  // Answers the count under way with `value`, then lets the next turn come.
  void answer(const platform::ScriptValue& value) {
    ASSERT_EQ(answerCounts(value), 1u);
    queue.advance(WorkingWatch::pollSeconds);
  }
  std::vector<std::string> titles(const std::vector<platform::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      out.push_back(item.separator ? "-" : item.title + (item.enabled && item.handler ? "" : " (off)"));
    }
    return out;
  }
  // The register scripts evaluated in the board view, in order.
  std::vector<std::string> registers() {
    std::vector<std::string> out;
    for (const auto& script : web().scripts) {
      if (script.rfind("fetch('/api/projects/register'", 0) == 0) out.push_back(script);
    }
    return out;
  }
  std::vector<std::string> recentMenu() { return titles(app.menuItems.at(AppDelegate::recentProjectsMenu)); }
};

TEST(QuitQuestion, WorkingIsTheQuestionsWords) {
  EXPECT_EQ(QuitQuestion::working(1), "1 agent is working");
  EXPECT_EQ(QuitQuestion::working(2), "2 agents are working");
  EXPECT_EQ(QuitQuestion::message(2), "Quit while " + QuitQuestion::working(2) + "?");
}

TEST_F(AgentsAway, EachChangeOfTheCountReachesTheDesktopOnceAndFinishesAreNamed) {
  app.active = false;
  launchShown();
  // Summaries as the page gives them, one turn each; a turn without one changes nothing.
  for (const platform::ScriptValue& value :
       {summary({fixLogin, tidy}), summary({fixLogin, tidy}), platform::ScriptValue(std::monostate{}),
        platform::ScriptValue("not JSON"), summary({tidy}, 1, {fixLogin}),
        summary({tidy, docs, ship}, 1, {fixLogin}), summary({}, 4, {fixLogin, docs, ship, tidy}),
        summary({}, 4, {fixLogin, docs, ship, tidy})}) {
    answer(value);
  }
  EXPECT_EQ(app.desktop, (std::vector<std::string>{
                             "inhibit 2 agents are working",
                             "launcher 2",
                             "inhibit 1 agent is working",
                             "launcher 1",
                             "notify Fix login finished · alpha | 1 agent is working.",
                             "inhibit 3 agents are working",
                             "launcher 3",
                             "inhibit lifted",
                             "launcher hidden",
                             "notify All agents finished | The last was Tidy · beta.",
                         }));
  EXPECT_EQ(counts(), 9u);
}

TEST_F(AgentsAway, WhatFinishedBetweenTwoCountsIsNotifiedByName) {
  struct Case {
    const char* name;
    platform::ScriptValue before, after;
    std::vector<std::string> desktop;  // after the first count's
  };
  const Case cases[] = {
      {"a task that started and finished in between",
       summary({}),
       summary({}, 1, {fixLogin}),
       {"notify All agents finished | The last was Fix login · alpha."}},
      {"several, one still running",
       summary({tidy}, 2, {docs}),
       summary({tidy}, 5, {docs, fixLogin, docs, ship}),
       {"notify 3 agents finished | 1 agent is working."}},
      {"one seen running, gone without being named",
       summary({fixLogin, tidy}),
       summary({tidy}),
       {"inhibit 1 agent is working", "launcher 1",
        "notify Fix login finished · alpha | 1 agent is working."}},
      {"a task with neither title nor project",
       summary({Named{"z", "", ""}, tidy}),
       summary({tidy}),
       {"inhibit 1 agent is working", "launcher 1", "notify An agent finished | 1 agent is working."}},
      {"a board that started again counts its finishes from 0",
       summary({tidy}, 6, {docs}),
       summary({tidy}, 1, {ship}),
       {}},
      {"only the number: a fall of one",
       onlyCount(2),
       onlyCount(1),
       {"inhibit 1 agent is working", "launcher 1", "notify An agent finished | 1 agent is working."}},
      {"only the number: a fall of two",
       onlyCount(3),
       onlyCount(1),
       {"inhibit 1 agent is working", "launcher 1", "notify 2 agents finished | 1 agent is working."}},
      {"only the number: to 0",
       onlyCount(1),
       onlyCount(0),
       {"inhibit lifted", "launcher hidden", "notify All agents finished"}},
      {"only the number: a rise", onlyCount(1), onlyCount(2), {"inhibit 2 agents are working", "launcher 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.active = false;
    launchShown();
    answer(c.before);
    app.desktop.clear();
    answer(c.after);
    EXPECT_EQ(app.desktop, c.desktop);
    delegate.reset();
  }
}

TEST_F(AgentsAway, ThePagesWordThatItsRunningWorkChangedCountsAtOnceFromTheBoardOnly) {
  launchShown();
  answerCounts(summary({}));
  auto message = [&](const std::string& body, const std::string& origin) {
    delegate->webViewDidReceiveScriptMessage(web(), {"brellosk", body, origin});
  };
  EXPECT_EQ(counts(), 1u);
  message(WorkingWatch::runningChangedMessage, "http://127.0.0.1:4242");
  EXPECT_EQ(counts(), 2u);
  // Said again while that count is under way: one more count right after it, not two at once.
  message(WorkingWatch::runningChangedMessage, "http://127.0.0.1:4242");
  message(WorkingWatch::runningChangedMessage, "http://127.0.0.1:4242");
  EXPECT_EQ(counts(), 2u);
  answerCounts(summary({fixLogin}));
  EXPECT_EQ(counts(), 3u);
  answerCounts(summary({fixLogin}));
  // Then the usual turn, with no second timer left behind.
  queue.advance(WorkingWatch::pollSeconds);
  EXPECT_EQ(counts(), 4u);
  answerCounts(summary({fixLogin}));
  // From another origin, or another word: nothing.
  for (const auto& [body, origin] : std::vector<std::pair<std::string, std::string>>{
           {WorkingWatch::runningChangedMessage, "http://127.0.0.1:9999"},
           {WorkingWatch::runningChangedMessage, "http://localhost:4242"},
           {WorkingWatch::runningChangedMessage, "null"},
           {"running changed", "http://127.0.0.1:4242"}}) {
    message(body, origin);
  }
  EXPECT_EQ(counts(), 4u);
  EXPECT_EQ(app.desktop, (std::vector<std::string>{"inhibit 1 agent is working", "launcher 1"}));
}

TEST(RunningWork, ReadsTheSummaryOrTheNumberAndNothingElse) {
  struct Case {
    const char* name;
    platform::ScriptValue answer;
    std::optional<int> count;
  };
  const Case cases[] = {
      {"summary", summary({fixLogin, tidy}, 3, {docs}), 2},
      {"summary without finishes", std::string(R"({"running":[{"id":"x"}]})"), 1},
      {"number", onlyCount(4), 4},
      {"a number, not text", 2.0, std::nullopt},
      {"nothing", std::monostate{}, std::nullopt},
      {"not JSON", std::string("<html>"), std::nullopt},
      {"a list", std::string("[]"), std::nullopt},
      {"running not a list", std::string(R"({"running":3})"), std::nullopt},
      {"a running task not an object", std::string(R"({"running":["x"]})"), std::nullopt},
      {"finished negative", std::string(R"({"running":[],"finished":-1})"), std::nullopt},
      {"finished a fraction", std::string(R"({"running":[],"finished":1.5})"), std::nullopt},
      {"lastFinished not a list", std::string(R"({"running":[],"lastFinished":{}})"), std::nullopt},
      {"count a fraction", std::string(R"({"count":1.5})"), std::nullopt},
      {"count absurd", std::string(R"({"count":1e12})"), std::nullopt},
      {"count text", std::string(R"({"count":"2"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = RunningWork::from(c.answer);
    ASSERT_EQ(work.has_value(), c.count.has_value());
    if (work) {
      EXPECT_EQ(work->count, *c.count);
    }
  }
  auto work = RunningWork::from(summary({fixLogin}, 3, {tidy, docs}));
  ASSERT_TRUE(work);
  EXPECT_EQ(work->running[0].title, "Fix login");
  EXPECT_EQ(work->running[0].projectName, "alpha");
  EXPECT_EQ(work->finished, 3u);
  EXPECT_EQ(work->lastFinished.back().id, "c");
}

TEST_F(AgentsAway, NotifiesOnlyWhileNoWindowHasFocusAndNotWhenTurnedOff) {
  struct Case {
    const char* name;
    bool active;
    std::optional<std::string> setting;
    bool notified;
  };
  for (const Case& c : {Case{"focused", true, std::nullopt, false}, Case{"away", false, std::nullopt, true},
                        Case{"away, turned off", false, "off", false}, Case{"away, on", false, "on", true}}) {
    SCOPED_TRACE(c.name);
    app.desktop.clear();
    app.active = c.active;
    app.storedDefaults.values.clear();
    if (c.setting) app.storedDefaults.values[WorkingWatch::notificationsKey] = *c.setting;
    launchShown();
    answer(summary({fixLogin}));
    answer(summary({}, 1, {fixLogin}));
    bool notified = std::count(app.desktop.begin(), app.desktop.end(),
                               "notify All agents finished | The last was Fix login · alpha.") == 1;
    EXPECT_EQ(notified, c.notified) << testing::PrintToString(app.desktop);
    // Focus takes back what was notified, once.
    delegate->applicationDidBecomeActive();
    delegate->applicationDidBecomeActive();
    EXPECT_EQ(std::count(app.desktop.begin(), app.desktop.end(), "withdraw"), c.notified ? 1 : 0);
    delegate.reset();
  }
}

TEST_F(AgentsAway, CountsOnlyInTheBoardsOwnPageOneCountAtATime) {
  launchShown();
  EXPECT_EQ(counts(), 1u);
  // A slow page: no second count while the first waits, and no piling up of turns.
  queue.advance(3 * WorkingWatch::pollSeconds);
  EXPECT_EQ(counts(), 1u);
  answerCounts(summary({fixLogin}));
  queue.advance(WorkingWatch::pollSeconds - 0.5);
  EXPECT_EQ(counts(), 1u);
  queue.advance(0.5);
  EXPECT_EQ(counts(), 2u);
  answerCounts(summary({fixLogin}));

  // Another page in the view (another local server, or the board's address on another port): no counting
  // and no timer, until the board page loads again.
  for (std::string other : {"http://localhost:4242/", "http://127.0.0.1:9999/#/cockpit"}) {
    SCOPED_TRACE(other);
    web().currentURL = other;
    delegate->webViewDidFinishNavigation(web());
    queue.advance(3 * WorkingWatch::pollSeconds);
    EXPECT_EQ(counts(), 2u);
    EXPECT_FALSE(delegate->working->polling());
  }
  web().currentURL = "http://127.0.0.1:4242/?project=x#/cockpit";
  delegate->webViewDidFinishNavigation(web());
  EXPECT_EQ(counts(), 3u);
  // A second load finished while a count is under way starts no second one.
  delegate->webViewDidFinishNavigation(web());
  EXPECT_EQ(counts(), 3u);
}

TEST_F(AgentsAway, QuitAndABoardThatStoppedLiftTheHoldWithoutANotification) {
  struct Case {
    const char* name;
    std::function<void(AgentsAway&)> end;
  };
  for (const Case& c : {Case{"quit", [](AgentsAway& f) { f.delegate->applicationWillTerminate(); }},
                        Case{"board stopped", [](AgentsAway& f) { f.delegate->boardDied(1); }}}) {
    SCOPED_TRACE(c.name);
    app.active = false;
    app.desktop.clear();
    launchShown();
    answer(summary({fixLogin, tidy}));
    c.end(*this);
    EXPECT_EQ(app.desktop, (std::vector<std::string>{"inhibit 2 agents are working", "launcher 2",
                                                     "inhibit lifted", "launcher hidden"}));
    // A count that was under way, or the next turn, changes nothing any more.
    answerCounts(summary({}, 2, {fixLogin, tidy}));
    queue.advance(3 * WorkingWatch::pollSeconds);
    EXPECT_EQ(app.desktop.size(), 4u);
    delegate.reset();
  }
}

TEST_F(AgentsAway, AFolderFromOutsideWaitsForTheBoardAndOpensAsAProject) {
  TempDir folders{"brell-projects"};
  auto project = folders / "my \"app\"";
  fs::create_directories(project);
  launch();
  // Before the board runs: nothing yet, the folder waits.
  delegate->applicationOpenFolders({folders / "gone", project});
  EXPECT_TRUE(registers().empty());
  ready(true);
  queue.runDue();
  // It runs in the board page that the launch loads, once that page has finished loading.
  EXPECT_TRUE(registers().empty());
  ASSERT_EQ(web().loads.back(), "http://127.0.0.1:4242/#/cockpit");
  delegate->webViewDidFinishNavigation(web());
  ASSERT_EQ(registers().size(), 1u);
  EXPECT_NE(registers()[0].find("path: " + jsString(project.string())), std::string::npos) << registers()[0];
  EXPECT_EQ(app.recent, std::vector<fs::path>{project});

  // With the page shown, at once; what is not a folder is logged and opens nothing.
  delegate->applicationOpenFolders({folders / "gone"});
  EXPECT_EQ(registers().size(), 1u);
  EXPECT_EQ(logLines.back(), "open project: " + (folders / "gone").string() + " is not a folder");
  delegate->applicationOpenFolders({project});
  EXPECT_EQ(registers().size(), 2u);
}

TEST_F(AgentsAway, AFolderFromOutsideGoesToTheBoardAsItsRealPath) {
  // The board resolves a path in its own process: /proc/self/... there would be the board's own folders.
  TempDir folders{"brell-projects"};
  auto project = fs::canonical(folders.path()) / "project";
  fs::create_directories(project);
  fs::create_directory_symlink(project, folders / "link");
  auto cwd = fs::canonical(fs::current_path());
  launch();
  ready(true);
  queue.runDue();
  delegate->webViewDidFinishNavigation(web());
  const std::vector<std::pair<fs::path, fs::path>> rows = {
      {"/proc/self/cwd", cwd},
      {folders / "link", project},
      {folders / "link" / ".." / "project", project},
  };
  for (const auto& [given, real] : rows) {
    SCOPED_TRACE(given.string());
    auto before = registers().size();
    delegate->applicationOpenFolders({given});
    ASSERT_EQ(registers().size(), before + 1);
    EXPECT_NE(registers().back().find("path: " + jsString(real.string()) + " "), std::string::npos)
        << registers().back();
  }
}

TEST_F(AgentsAway, RecentProjectsListsTheLastTenThatExistAndReopensAndClears) {
  TempDir folders{"brell-projects"};
  std::vector<fs::path> made;
  for (int i = 0; i < 12; ++i) {
    made.push_back(folders / ("p" + std::to_string(i)));
    fs::create_directories(made.back());
  }
  fs::create_directories(home_.path() / "src/in home");
  launch();
  ready(true);
  queue.runDue();
  delegate->webViewDidFinishNavigation(web());
  // At first the menu holds only "Clear Menu", which does nothing.
  auto file = app.menu->menus[0];
  auto recentItem = std::find_if(file->items.begin(), file->items.end(),
                                 [](const platform::MenuItem& i) { return i.title == "Recent Projects"; });
  ASSERT_NE(recentItem, file->items.end());
  ASSERT_TRUE(recentItem->submenu);
  EXPECT_EQ(recentItem->submenu->id, AppDelegate::recentProjectsMenu);
  EXPECT_EQ(titles(recentItem->submenu->items), std::vector<std::string>{"Clear Menu (off)"});

  delegate->applicationOpenFolders({home_.path() / "src/in home"});
  delegate->applicationOpenFolders({made[0]});
  EXPECT_EQ(recentMenu(), (std::vector<std::string>{made[0].string(), "~/src/in home", "-", "Clear Menu"}));
  for (const auto& folder : made) delegate->applicationOpenFolders({folder});
  auto listed = recentMenu();
  ASSERT_EQ(listed.size(), 12u) << "ten, a separator and Clear Menu";
  EXPECT_EQ(listed.front(), made[11].string());
  EXPECT_EQ(listed[9], made[2].string());

  // A deleted folder leaves the menu when the window next gets focus; the next one moves up.
  fs::remove(made[11]);
  delegate->applicationDidBecomeActive();
  listed = recentMenu();
  EXPECT_EQ(listed.front(), made[10].string());
  EXPECT_EQ(listed[9], made[1].string());

  // An item reopens its project.
  auto before = registers().size();
  // Copied, as the platform does: choosing an item replaces the menu's items.
  auto reopen = app.menuItems.at(AppDelegate::recentProjectsMenu)[3].handler;
  reopen();
  ASSERT_EQ(registers().size(), before + 1);
  EXPECT_NE(registers().back().find(jsString(made[7].string())), std::string::npos) << registers().back();
  EXPECT_EQ(recentMenu().front(), made[7].string());

  // Clear Menu empties the list.
  auto clear = app.menuItems.at(AppDelegate::recentProjectsMenu).back().handler;
  clear();
  EXPECT_TRUE(app.recent.empty());
  EXPECT_EQ(recentMenu(), std::vector<std::string>{"Clear Menu (off)"});
}

TEST_F(AgentsAway, GoneRecentProjectsLeaveWhenTheMenuOpensAndOneGoneMeanwhileGetsTheFailureAlert) {
  TempDir folders{"brell-projects"};
  auto alpha = folders / "alpha", beta = folders / "beta";
  fs::create_directories(alpha);
  fs::create_directories(beta);
  launch();
  ready(true);
  queue.runDue();
  delegate->webViewDidFinishNavigation(web());
  delegate->applicationOpenFolders({alpha});
  delegate->applicationOpenFolders({beta});
  ASSERT_EQ(recentMenu(), (std::vector<std::string>{beta.string(), alpha.string(), "-", "Clear Menu"}));

  // Deleted while the app runs: gone from the menu as it opens.
  fs::remove(beta);
  delegate->applicationMenuWillOpen();
  EXPECT_EQ(recentMenu(), (std::vector<std::string>{alpha.string(), "-", "Clear Menu"}));

  // Deleted after the menu opened: choosing it says why nothing opens, and it leaves the menu.
  auto choose = app.menuItems.at(AppDelegate::recentProjectsMenu)[0].handler;
  fs::remove(alpha);
  auto before = registers().size();
  choose();
  EXPECT_EQ(registers().size(), before);
  ASSERT_EQ(app.alerts.size(), 1u);
  EXPECT_EQ(app.alerts[0].message, std::string(OpenProject::failurePrefix) + OpenProject::goneReason);
  EXPECT_EQ(app.alerts[0].informative, alpha.string());
  EXPECT_EQ(recentMenu(), std::vector<std::string>{"Clear Menu (off)"});
}

TEST_F(AgentsAway, TheAppsOwnFoldersAreNeverOpenedAsProjects) {
  launch();
  ready(true);
  queue.runDue();
  delegate->webViewDidFinishNavigation(web());
  auto logs = Bundle_::logDir();
  auto settings = home_.path() / ".config/Brell_osk";
  fs::create_directories(settings);
  fs::create_directories(logs / "sub");
  fs::create_directory_symlink(logs, home_.path() / "link-to-logs");
  struct Case {
    fs::path folder;
    AppDelegate::FolderFrom from;
  };
  const std::vector<Case> cases = {
      {logs, AppDelegate::FolderFrom::Outside},
      {logs / "sub", AppDelegate::FolderFrom::Chooser},
      {logs / "sub/..", AppDelegate::FolderFrom::Outside},
      {home_.path() / "link-to-logs", AppDelegate::FolderFrom::Outside},
      {settings, AppDelegate::FolderFrom::Chooser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    app.alerts.clear();
    auto before = registers().size();
    delegate->openProjectFolder(c.folder, c.from);
    EXPECT_EQ(registers().size(), before);
    ASSERT_EQ(app.alerts.size(), 1u);
    EXPECT_EQ(app.alerts[0].message, std::string(OpenProject::failurePrefix) + OpenProject::ownFolderReason);
    EXPECT_TRUE(app.recent.empty());
  }
  // The home that holds them is a project like any other.
  auto before = registers().size();
  delegate->openProjectFolder(home_.path(), AppDelegate::FolderFrom::Outside);
  EXPECT_EQ(registers().size(), before + 1);
}

}  // namespace
}  // namespace testing_support
