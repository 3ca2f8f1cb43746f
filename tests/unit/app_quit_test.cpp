// Quitting on the fake platform: when the app asks, what it asks, and how answers (late ones too) settle it.

#include "app/quit_question.h"
#include "tests/unit/app_fixture.h"

namespace testing_support {
namespace {

using platform::TerminateReply;

TEST(QuitQuestion, CountsAndQuestions) {
  struct Case {
    platform::ScriptValue answer;
    std::string message;
  };
  // Only a whole number from zero up to some bound below 1e12 counts as an answer. The rest,
  // including the text "2" and the value true, leads to the question without a number; 1 alone
  // takes the singular.
  const std::vector<Case> cases = {
      {0.0, "Quit while 0 agents are working?"},
      {1.0, "Quit while 1 agent is working?"},
      {2.0, "Quit while 2 agents are working?"},
      {31.0, "Quit while 31 agents are working?"},
      {1.5, "Quit while agents may be working?"},
      {-1.0, "Quit while agents may be working?"},
      {1e12, "Quit while agents may be working?"},
      {std::numeric_limits<double>::quiet_NaN(), "Quit while agents may be working?"},
      {std::string("2"), "Quit while agents may be working?"},
      {true, "Quit while agents may be working?"},
      {std::monostate{}, "Quit while agents may be working?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(QuitQuestion::message(QuitQuestion::countFrom(c.answer)), c.message);
  }
}

// Adds the state in which a quit has something to ask about: a board that answered and whose page
// is in the board view. Calling launchShown again replaces the delegate, but the records kept by
// the fixture and the fake application stay, so tests that loop clear what they compare.
class AppQuit : public AppFixture {
 public:
  // Launched, the board answered and its page is shown.
  void launchShown() {
    launch();
    ready(true);
    queue.runDue();
  }
  // Tells how often the current board view was asked for its count; other scripts run in it do not
  // match.
  size_t countScripts() {
    return static_cast<size_t>(std::count(web().scripts.begin(), web().scripts.end(),
                                          std::string(QuitQuestion::workingCountScript)));
  }
};

TEST_F(AppQuit, QuitsAtOnceWhenNothingCanBeLost) {
  struct Case {
    const char* name;
    std::function<void(AppQuit&)> setUp;
  };
  const std::vector<Case> cases = {
      {"before launch", [](AppQuit& f) { f.create(); }},
      {"board not started",
       [](AppQuit& f) {
         f.startError = "cannot run node";
         f.launch();
       }},
      {"board started, no page yet", [](AppQuit& f) { f.launch(); }},
      {"SIGTERM with the page shown",
       [](AppQuit& f) {
         f.launchShown();
         // The page alone would make the quit wait for a count; the signal has already settled it,
         // so the reply is immediate.
         f.app.signalHandlers.at(SIGTERM)();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error set by the second case stays in the fixture and would keep the board of the later
    // cases from starting.
    startError.reset();
    c.setUp(*this);
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    // The alerts are not cleared between cases, so this also holds for all the cases before.
    EXPECT_TRUE(app.alerts.empty());
    delegate.reset();
  }
}

TEST_F(AppQuit, PageCountDecidesWhetherAndWhatToAsk) {
  struct Case {
    platform::ScriptValue count;
    std::optional<std::string> question;  // none: quits without asking
  };
  const std::vector<Case> cases = {
      {0.0, std::nullopt},
      {1.0, "Quit while 1 agent is working?"},
      {2.0, "Quit while 2 agents are working?"},
      {std::monostate{}, "Quit while agents may be working?"},  // the script threw: a fetch failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question.value_or("(none)"));
    app.alerts.clear();
    app.replies.clear();
    launchShown();
    // Button 1 is the second of Cancel and Quit, so every question that comes up here is answered
    // with Quit.
    app.answerAlert = [](const platform::AlertOptions&) { return platform::AlertAnswer{1, ""}; };
    // Taken before the request, so that the comparison at the end shows that the timer for the
    // page's answer was removed and not left to fire later.
    auto timers = queue.pending();
    // Later means that the decision arrives through app.replies, once the page has answered and,
    // where needed, the user too.
    ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    EXPECT_EQ(countScripts(), 1u);
    web().answerAll(c.count);
    if (!c.question) {
      EXPECT_TRUE(app.alerts.empty());
    } else {
      ASSERT_EQ(app.alerts.size(), 1u);
      EXPECT_EQ(app.alerts[0].message, *c.question);
      EXPECT_EQ(app.alerts[0].informative,
                "Quitting stops the board. Running work stops with it and can be started again later.");
      EXPECT_EQ(app.alerts[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
      EXPECT_FALSE(app.alerts[0].textField.has_value());
    }
    EXPECT_EQ(app.replies, std::vector<bool>{true});
    EXPECT_EQ(queue.pending(), timers) << "the time limit is gone";
    delegate.reset();
  }
}

TEST_F(AppQuit, OnlyTheRunningBoardsOwnPageIsAskedForTheCount) {
  struct Case {
    const char* name;
    std::function<void(AppQuit&)> setUp;
  };
  const std::vector<Case> cases = {
      {"another local port", [](AppQuit& f) { f.web().currentURL = "http://127.0.0.1:5000/"; }},
      {"localhost", [](AppQuit& f) { f.web().currentURL = "http://localhost:4242/#/cockpit"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.alerts.clear();
    app.replies.clear();
    launchShown();
    c.setUp(*this);
    ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    // With no page to wait for, the question comes up from work already due, without the clock
    // reaching the time limit.
    queue.runDue();
    EXPECT_EQ(countScripts(), 0u) << "that page's server is not asked";
    ASSERT_EQ(app.alerts.size(), 1u);
    EXPECT_EQ(app.alerts[0].message, "Quit while agents may be working?");
    // This test sets no answerAlert, and the fake's own answer does not quit.
    EXPECT_EQ(app.replies, std::vector<bool>{false});
    delegate.reset();
  }
}

TEST_F(AppQuit, OnlyQuitQuitsAndTheNextRequestCountsAfresh) {
  launchShown();
  // Return chooses the first button; closing the question gives no button.
  for (int button : {0, -1, 1}) {
    SCOPED_TRACE(button);
    app.answerAlert = [button](const platform::AlertOptions&) { return platform::AlertAnswer{button, ""}; };
    app.replies.clear();
    ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
    web().answerAll(3.0);
    EXPECT_EQ(app.replies, std::vector<bool>{button == 1});
  }
  // One count for each of the three requests: an earlier count is not reused after a cancelled
  // quit.
  EXPECT_EQ(countScripts(), 3u);
  EXPECT_TRUE(std::find(events.begin(), events.end(), "stop board") == events.end())
      << "a cancelled quit leaves the board alone";
}

TEST_F(AppQuit, PageThatNeverAnswersIsAskedAboutAfterTheLimitAndItsLateAnswerIsDropped) {
  launchShown();
  ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
  // A second request while the first waits: no second count, no second question.
  EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
  EXPECT_EQ(countScripts(), 1u);

  // The two steps stand on either side of the limit: half a second before it nothing is asked, and
  // on reaching it the question appears without a number.
  queue.advance(QuitQuestion::countLimitSeconds - 0.5);
  EXPECT_TRUE(app.alerts.empty());
  queue.advance(0.5);
  ASSERT_EQ(app.alerts.size(), 1u);
  EXPECT_EQ(app.alerts[0].message, "Quit while agents may be working?");
  EXPECT_EQ(app.replies, std::vector<bool>{false});

  // A count of zero in time would have quit without a question, so a second reply of true would
  // show up here if the late answer were still used.
  web().answerAll(0.0);
  EXPECT_EQ(app.alerts.size(), 1u);
  EXPECT_EQ(app.replies, std::vector<bool>{false}) << "the late count settles nothing";
}

TEST_F(AppQuit, SigtermOvertakesAWaitingQuestion) {
  launchShown();
  ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
  // The request is still waiting for the page's count at this point, so no question has been shown
  // yet.
  app.signalHandlers.at(SIGTERM)();
  EXPECT_EQ(delegate->quit->state(), QuitController::State::Settled);
  EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
  delegate->applicationWillTerminate();
  // The late count and the time limit are the two ways in which the waiting request could still
  // raise its question. Both are set off after the end, and neither may show an alert or send a
  // reply.
  web().answerAll(2.0);
  queue.advance(QuitQuestion::countLimitSeconds);
  EXPECT_TRUE(app.alerts.empty());
  EXPECT_TRUE(app.replies.empty());
  EXPECT_EQ(events.back(), "stop board");
  EXPECT_EQ(logLines.back(), "update on quit: skipped: nothing staged");
  // A second SIGTERM after the end leaves it ended.
  app.signalHandlers.at(SIGTERM)();
  EXPECT_TRUE(delegate->quit->ended());
}

TEST_F(AppQuit, SigtermWhileTheQuestionIsUpSettlesTheQuitAndTheAnswerIsDropped) {
  launchShown();
  // The fake calls this while the question is open, so the signal and a further quit request
  // arrive before the user's answer is returned.
  app.answerAlert = [this](const platform::AlertOptions&) {
    // What arrives during the question's own loop.
    app.signalHandlers.at(SIGTERM)();
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Now);
    // Button 0 is Cancel. Had it still counted, a reply of false would have been recorded, as with
    // a cancelled quit in the tests above.
    return platform::AlertAnswer{0, ""};
  };
  ASSERT_EQ(delegate->applicationShouldTerminate(), TerminateReply::Later);
  web().answerAll(1.0);
  // Still one alert: the request made while the question was open did not raise a second one.
  EXPECT_EQ(app.alerts.size(), 1u);
  EXPECT_TRUE(app.replies.empty()) << "the cancel came after the quit was settled";
}

}  // namespace
}  // namespace testing_support
