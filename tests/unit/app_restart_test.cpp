// The board ending by itself, on the fake platform: it is started again with the same PATH on a new port,
// the page the view showed comes back, and the restarts give up after their limit. Quitting meanwhile
// starts nothing more.

#include <algorithm>

#include "app/quit_question.h"
#include "tests/unit/app_fixture.h"
#include "ui/open_project.h"

namespace testing_support {
namespace {

constexpr const char* logLine = "\nLog: ~/.local/state/Brell_osk/board.log";

class AppRestart : public AppFixture {
 public:
  // Launched, the board answered, its page at `url` is shown and the start picture has gone.
  void launchShown(const std::string& url) {
    launch();
    ready(true);
    queue.runDue();
    delegate->picture->drop(0);
    queue.runDue();
    web().currentURL = url;
    delegate->webViewDidFinishNavigation(web());
    events.clear();
    logLines.clear();
  }
  long count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

TEST_F(AppRestart, AnEndedBoardComesBackOnANewPortAtThePageTheViewShowed) {
  launchShown("http://127.0.0.1:4242/?project=alpha#/ledger");

  delegate->session().board()->onExit(9);
  EXPECT_EQ(logLines, std::vector<std::string>{"board: ended by itself (exit 9); restart 1 of 3 in 0.5 s"});
  EXPECT_TRUE(web().hidden);
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), "Restarting the board…");
  queue.advance(0.49);
  EXPECT_TRUE(events.empty()) << "not before the delay";

  queue.advance(0.01);
  EXPECT_EQ(events, (std::vector<std::string>{"start board", "wait 30"}));
  EXPECT_EQ(boardPath, "/usr/bin:/bin") << "the PATH of the first start";
  EXPECT_EQ(delegate->session().board()->port, 4243);
  EXPECT_TRUE(web().hidden) << "nothing to show before the board answers";

  ready(true);
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4243/?project=alpha#/ledger");
  EXPECT_FALSE(web().hidden);
  EXPECT_TRUE(status().hidden());
  EXPECT_EQ(count("reportStarted"), 0) << "the start of this version was recorded once";

  // The new origin is the board's: its page may ask for the folder chooser, the old one may not.
  delegate->webViewDidReceiveScriptMessage(web(),
                                           {"brellosk", std::string("open-folder"), "http://127.0.0.1:4242"});
  EXPECT_TRUE(app.chooserCalls.empty());
  delegate->webViewDidReceiveScriptMessage(web(),
                                           {"brellosk", std::string("open-folder"), "http://127.0.0.1:4243"});
  EXPECT_EQ(app.chooserCalls.size(), 1u);

  // A later end, once back, is a restart of its own.
  web().currentURL = "http://127.0.0.1:4243/?project=alpha#/ledger";
  logLines.clear();
  delegate->session().board()->onExit(1);
  EXPECT_EQ(logLines, std::vector<std::string>{"board: ended by itself (exit 1); restart 2 of 3 in 2 s"});
}

TEST_F(AppRestart, ABoardThatEndsAtEveryStartIsTriedThreeTimesThenTheFailureShows) {
  launch();
  const double delays[] = {0.5, 2, 5};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    events.clear();
    delegate->session().board()->onExit(5);
    ready(false);  // the probe saw the process gone: the exit report decides, not the probe
    queue.advance(delays[n] - 0.01);
    EXPECT_TRUE(events.empty());
    queue.advance(0.01);
    EXPECT_EQ(events, (std::vector<std::string>{"start board", "wait 30"}));
  }
  events.clear();
  delegate->session().board()->onExit(5);
  // The failure takes the start picture away, and the plugin's CLI run, which waited for it, starts.
  EXPECT_EQ(
      std::vector<std::string>(logLines.end() - 2, logLines.end()),
      (std::vector<std::string>{"board: ended by itself (exit 5); not restarted: 3 restarts within 5 minutes",
                                "plugin: active 1.0"}));
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& l) { return l.rfind("board: ended by itself", 0) == 0; }),
            4);
  EXPECT_EQ(status().text(),
            std::string("The board stopped (exit 5). Quit and open Brell_osk again.") + logLine);
  EXPECT_FALSE(status().hidden());
  EXPECT_TRUE(web().hidden);
  ready(false);
  queue.advance(600);
  EXPECT_TRUE(events.empty()) << "nothing starts after the limit";
  EXPECT_EQ(status().text(),
            std::string("The board stopped (exit 5). Quit and open Brell_osk again.") + logLine);
  EXPECT_EQ(count("reportStarted"), 0);
}

TEST_F(AppRestart, ABoardThatEndsBeforeItsFirstAnswerRestartsUnderTheStartPicture) {
  launch();
  auto* picture = startView();
  ASSERT_NE(picture, nullptr);
  delegate->session().board()->onExit(1);
  EXPECT_NE(picture->scripts.back().find("Restarting the board"), std::string::npos)
      << picture->scripts.back();
  EXPECT_EQ(status().text(), "Restarting the board…")
      << "the label stands in for the picture until it paints";
  EXPECT_FALSE(web().hidden);
  // The picture's page loads after that: its caption is set again.
  picture->currentURL = picture->loads.at(0);
  picture->scripts.clear();
  delegate->webViewDidFinishNavigation(*picture);
  ASSERT_FALSE(picture->scripts.empty());
  EXPECT_NE(picture->scripts.front().find("Restarting the board"), std::string::npos);

  queue.advance(0.5);
  ready(true);
  EXPECT_EQ(count("reportStarted"), 1);
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4243/#/cockpit");
  EXPECT_NE(delegate->picture->view(), nullptr) << "the picture stays until the board page's first screen";
}

TEST_F(AppRestart, LateAnswersAboutAnEndedBoardCountForNothing) {
  launch();
  auto firstReady = ready;
  delegate->session().board()->onExit(1);
  firstReady(true);  // the first board answered just before it ended
  EXPECT_EQ(count("reportStarted"), 0);
  queue.advance(0.5);
  firstReady(false);
  firstReady(true);
  EXPECT_EQ(status().text(), "Restarting the board…");
  EXPECT_EQ(web().loads, std::vector<std::string>{"about:blank"});
  ready(true);
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4243/#/cockpit");

  // A restarted board that runs but never answers ends the restarts with its own text.
  web().currentURL = web().loads.back();
  delegate->session().board()->onExit(1);
  queue.advance(2);
  ready(false);
  EXPECT_EQ(status().text(), std::string("The board did not answer in 30 seconds.") + logLine);
  events.clear();
  delegate->session().board()->onExit(1);
  queue.advance(600);
  EXPECT_TRUE(events.empty());
}

TEST_F(AppRestart, ARestartThatCannotStartShowsWhyAndEndsTheRestarts) {
  launchShown("http://127.0.0.1:4242/#/cockpit");
  startError = "node is gone";
  delegate->session().board()->onExit(1);
  queue.advance(0.5);
  EXPECT_EQ(status().text().rfind("The board could not start: ", 0), 0u) << status().text();
  EXPECT_NE(status().text().find("node is gone"), std::string::npos);
  EXPECT_TRUE(web().hidden);
  events.clear();
  queue.advance(600);
  EXPECT_TRUE(events.empty());
}

TEST_F(AppRestart, MenuCommandsAndAChosenFolderWaitForTheBoardToComeBack) {
  launchShown("http://127.0.0.1:4242/?project=alpha#/ledger");
  delegate->session().board()->onExit(9);
  auto scripts = web().scripts.size();
  delegate->go("#/knowledge");
  app.chosenFolder = "/home/ann/p";
  delegate->openProject();
  delegate->reloadBoard();
  delegate->webViewWebContentProcessDidTerminate(web());
  EXPECT_EQ(web().scripts.size(), scripts) << "nothing runs in the page of the ended board";
  EXPECT_EQ(web().loads.back(), "reload") << "no load of the board while it is away";
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), "Restarting the board…");

  queue.advance(0.5);
  ready(true);
  EXPECT_EQ(web().loads.back(), "http://127.0.0.1:4243/?project=alpha#/knowledge");
  delegate->webViewDidFinishNavigation(web());
  EXPECT_EQ(
      std::count(web().scripts.begin(), web().scripts.end(), OpenProject::registerScript("/home/ann/p")), 1);
}

TEST_F(AppRestart, QuitDuringARestartAsksNothingStartsNothingAndStillUpdates) {
  struct Case {
    const char* name;
    double before;  // seconds after the end at which the app quits
  };
  const Case cases[] = {{"during the delay", 0.2}, {"while the new board starts", 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.reset();
    launchShown("http://127.0.0.1:4242/#/cockpit");
    delegate->session().board()->onExit(9);
    queue.advance(c.before);
    auto request = ready;
    events.clear();
    logLines.clear();

    auto counts = [&] {
      return std::count(web().scripts.begin(), web().scripts.end(),
                        std::string(QuitQuestion::workingCountScript));
    };
    auto countsBefore = counts();
    EXPECT_EQ(delegate->applicationShouldTerminate(), platform::TerminateReply::Now);
    EXPECT_EQ(counts(), countsBefore) << "the quit asks no page for a count";
    EXPECT_TRUE(app.alerts.empty());
    delegate->applicationWillTerminate();
    EXPECT_EQ(events, std::vector<std::string>{"stop board"});
    EXPECT_EQ(logLines, std::vector<std::string>{"update on quit: skipped: nothing staged"});

    auto loads = web().loads.size();
    queue.advance(600);
    if (request) request(true);
    EXPECT_EQ(events, std::vector<std::string>{"stop board"}) << "no board starts after the quit";
    EXPECT_EQ(web().loads.size(), loads);
  }
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

TEST_F(AppRestart, TheBoardsKeyGoesOnlyToTheOriginOfTheBoardThatRuns) {
  launchShown("http://127.0.0.1:4242/#/cockpit");
  ASSERT_EQ(app.requestHeaders.size(), 1u);
  EXPECT_EQ(app.requestHeaders[0].origin, "http://127.0.0.1:4242");
  EXPECT_EQ(app.requestHeaders[0].name, "X-Brell-Board-Key");

  // Whoever takes the ended board's port gets no key, also not from a reload of its page.
  delegate->session().board()->onExit(9);
  ASSERT_EQ(app.requestHeaders.size(), 2u);
  EXPECT_EQ(app.requestHeaders[1].origin, "");
  queue.advance(0.5);
  ASSERT_EQ(app.requestHeaders.size(), 3u);
  EXPECT_EQ(app.requestHeaders[2].origin, "http://127.0.0.1:4243");
}

// A board that cannot have its data folder ends for good: a restart would meet the same.
class AppFolderNotFree : public AppRestart, public ::testing::WithParamInterface<int> {};

TEST_P(AppFolderNotFree, EndsTheBoardWithoutRestartsAndSaysWhy) {
  launchShown("http://127.0.0.1:4242/#/cockpit");
  delegate->session().board()->onExit(GetParam());
  queue.advance(60);
  EXPECT_TRUE(events.empty()) << "not started again";
  EXPECT_EQ(logLines, std::vector<std::string>{"board: ended by itself (exit " + std::to_string(GetParam()) +
                                               "); not restarted: the data folder is not free for it"});
  EXPECT_TRUE(web().hidden);
  std::string expected = GetParam() == 3
                             ? BoardSession::failureText(BoardSession::Reason::FolderInUse)
                             : BoardSession::failureText(BoardSession::Reason::LockPlanted,
                                                         (Board::workingFolder() / "board.lock").string());
  EXPECT_EQ(status().text(), expected + logLine);
}

INSTANTIATE_TEST_SUITE_P(InUseOrPlanted, AppFolderNotFree, ::testing::Values(3, 4));

}  // namespace
}  // namespace testing_support
