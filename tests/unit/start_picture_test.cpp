// The start picture's timing and answers, on the fake platform with a fake clock.

#include "startpicture/start_picture.h"

#include <algorithm>

#include "tests/unit/app_fixture.h"

namespace testing_support {
namespace {

// The probe's answer from the page at `at` (the board's page unless said otherwise).
std::string answer(bool gone, const std::string& cap = "", const std::string& theme = "",
                   const std::string& at = "http://127.0.0.1:4242/#/cockpit") {
  return "{\"at\":\"" + at + "\",\"gone\":" + (gone ? "true" : "false") + ",\"cap\":\"" + cap +
         "\",\"theme\":\"" + theme + "\"}";
}

class StartPictureTest : public AppFixture {
 protected:
  // Launches with a board that answers at once; the board page answers each probe through `page`.
  void launchAndShowBoard(std::function<std::string()> page) {
    launch();
    web().responder = [page = std::move(page)](const std::string& script) -> platform::ScriptValue {
      if (script == StartPicture::probe) return page();
      return std::monostate{};
    };
    ready(true);
  }
  double now() { return platform::secondsBetween(delegate->openedAt, clock.now()); }
  std::vector<std::string> startScripts() { return startView()->scripts; }
};

TEST(StartPictureRemaining, HoldsUntilTheMinimumOnceShown) {
  const std::vector<std::pair<double, double>> cases = {{0.0, 0.0}, {0.2, 0.0}, {0.39, 0.0}, {0.4, 0.5},
                                                        {0.5, 0.4}, {0.9, 0.0}, {5.0, 0.0}};
  platform::Clock::TimePoint opened{};
  for (auto [elapsed, expected] : cases) {
    SCOPED_TRACE(elapsed);
    auto now = opened + std::chrono::duration_cast<platform::Clock::TimePoint::duration>(
                            std::chrono::duration<double>(elapsed));
    EXPECT_NEAR(StartPicture::remaining(opened, now), expected, 1e-9);
  }
}

TEST_F(StartPictureTest, GoneAnswerRemovesThePictureAfterTheRemainingHold) {
  // When the board page first reports "gone", and when the picture is taken away.
  const std::vector<std::pair<double, double>> cases = {{0.3, 0.3}, {0.6, 0.9}, {10.0, 10.0}};
  for (auto [goneAt, removedAt] : cases) {
    SCOPED_TRACE(goneAt);
    launchAndShowBoard(
        [&, goneAt = goneAt] { return now() >= goneAt - 1e-9 ? answer(true) : answer(false); });
    auto* start = startView();
    queue.advance(goneAt);
    EXPECT_EQ(delegate->picture->view(), nullptr) << "cleared at the answer";
    EXPECT_FALSE(delegate->picture->polling()) << "polling stops";
    if (removedAt > goneAt) {
      EXPECT_FALSE(start->removed);
      queue.advance(removedAt - goneAt - 0.001);
      EXPECT_FALSE(start->removed);
      queue.advance(0.001);
    }
    EXPECT_TRUE(start->removed);
    EXPECT_NEAR(now(), removedAt, 1e-6);
    EXPECT_EQ(queue.repeating(), 0u);
    delegate.reset();
  }
}

TEST_F(StartPictureTest, StaysUntilTheBoardViewHasPaintedTheReportedScreen) {
  launchAndShowBoard([] { return answer(true); });
  web().holdPaints = true;
  auto* start = startView();
  queue.advance(1.0);
  ASSERT_EQ(web().paintWaits.size(), 1u) << "one wait, however many ticks pass";
  EXPECT_EQ(queue.repeating(), 0u) << "polling ends at the report";
  EXPECT_NE(delegate->picture->view(), nullptr);
  delegate->go("#/cockpit/work");  // a menu command meanwhile starts no new polling
  EXPECT_EQ(queue.repeating(), 0u);
  queue.advance(2.0);
  EXPECT_FALSE(start->removed);

  auto plugin = [&] { return std::count(logLines.begin(), logLines.end(), "plugin: active 1.0"); };
  EXPECT_EQ(plugin(), 0) << "the plugin's CLI run waits while the board page comes up";

  auto painted = web().paintWaits.front();
  painted();
  EXPECT_EQ(delegate->picture->view(), nullptr);
  EXPECT_EQ(plugin(), 1) << "it starts as the picture goes";
  queue.runDue();
  EXPECT_TRUE(start->removed) << "past the minimum hold: at once";

  // A failure while waiting takes the picture away at once; the paint reported afterwards does nothing.
  launchAndShowBoard([] { return answer(true); });
  web().holdPaints = true;
  start = startView();
  queue.advance(0.2);
  ASSERT_EQ(web().paintWaits.size(), 1u);
  delegate->fail("The board stopped (exit 1). Quit and open Brell_osk again.");
  queue.runDue();
  EXPECT_TRUE(start->removed);
  web().paintWaits.front()();
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(StartPictureTest, MovesThroughItsStatesOnceAndNeverBack) {
  using State = StartPictureController::State;
  launch();
  EXPECT_EQ(delegate->picture->state(), State::Covering);
  web().responder = [](const std::string& script) -> platform::ScriptValue {
    if (script == StartPicture::probe) return answer(true);
    return std::monostate{};
  };
  web().holdPaints = true;
  ready(true);
  EXPECT_EQ(delegate->picture->state(), State::Watching);
  queue.advance(StartPicture::pollInterval);
  EXPECT_EQ(delegate->picture->state(), State::WaitingForPaint);
  delegate->picture->watch();  // a menu command meanwhile
  EXPECT_EQ(delegate->picture->state(), State::WaitingForPaint);
  EXPECT_EQ(queue.repeating(), 0u);
  ASSERT_EQ(web().paintWaits.size(), 1u);
  web().paintWaits.front()();
  EXPECT_EQ(delegate->picture->state(), State::Dropping);
  queue.advance(StartPicture::minTotal);
  EXPECT_EQ(delegate->picture->state(), State::Gone);
  delegate->picture->watch();
  delegate->picture->dropWhenBoardPainted();
  EXPECT_EQ(delegate->picture->state(), State::Gone);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(StartPictureTest, GivesUpAtTheFirstTickAfterThirtyFiveSeconds) {
  launchAndShowBoard([] { return std::string("wait"); });
  auto* start = startView();
  logLines.clear();
  queue.advance(35.0);
  EXPECT_FALSE(start->removed) << "not at exactly 35 s";
  EXPECT_TRUE(logLines.empty());
  queue.advance(0.1);
  EXPECT_TRUE(start->removed);
  EXPECT_EQ(logLines,
            (std::vector<std::string>{"start picture: the board page did not report its first screen in 35 s",
                                      "plugin: active 1.0"}));
  EXPECT_EQ(queue.repeating(), 0u);
}

TEST_F(StartPictureTest, AnswersCopyThemeAndCaptionToTheStartPage) {
  std::string page = answer(false, "Loading work…", "dark");
  launchAndShowBoard([&] { return page; });
  queue.advance(0.1);
  EXPECT_EQ(app.storedDefaults.values["Brell_oskStartTheme"], "dark");
  // The app's own appearance stays the desktop's (light here): the board page takes it as the system's
  // theme, and the board's own choice fed back into it would stick.
  EXPECT_EQ(app.darkAppearance, std::optional<bool>(false));
  EXPECT_EQ(startScripts(),
            (std::vector<std::string>{"document.documentElement.dataset.theme = \"dark\"",
                                      "var c = document.querySelector('.bp-cap'); if (c && c.textContent !== "
                                      "\"Loading work…\") c.textContent = \"Loading work…\";"}));

  // Other words than the two theme names are neither stored nor applied; an empty caption is not copied.
  page = answer(false, "", "blue");
  auto writes = app.storedDefaults.writes;
  auto scripts = startScripts().size();
  queue.advance(0.1);
  EXPECT_EQ(app.storedDefaults.writes, writes);
  EXPECT_EQ(startScripts().size(), scripts);

  // Not JSON, or not an object: dropped, and polling goes on.
  for (std::string bad : {"not json", "[1,2]", "\"gone\""}) {
    page = bad;
    queue.advance(0.1);
  }
  EXPECT_EQ(startScripts().size(), scripts);
  EXPECT_TRUE(delegate->picture->polling());

  // From a page that is not the board's (another local server's, a blank one, one that named none): no
  // theme, no caption, and the picture stays.
  for (std::string elsewhere : {"http://127.0.0.1:9999/#/cockpit", "about:blank", ""}) {
    page = answer(true, "Loading work…", "light", elsewhere);
    queue.advance(0.1);
  }
  EXPECT_EQ(app.storedDefaults.writes, writes);
  EXPECT_EQ(startScripts().size(), scripts);
  EXPECT_TRUE(delegate->picture->polling());

  // Gone with a caption: the theme still applies, the caption does not.
  page = answer(true, "Loading projects…", "light");
  queue.advance(0.1);
  EXPECT_EQ(app.storedDefaults.values["Brell_oskStartTheme"], "light");
  EXPECT_EQ(startScripts().back(), "document.documentElement.dataset.theme = \"light\"");
}

TEST_F(StartPictureTest, AnswersArrivingAfterTheDropAreIgnored) {
  launch();
  ready(true);
  queue.advance(0.1);
  auto* start = startView();
  ASSERT_EQ(web().pending.size(), 1u);
  delegate->fail("The board stopped (exit 1). Quit and open Brell_osk again.");
  web().answerAll(answer(false, "Loading work…", "dark"));
  EXPECT_TRUE(app.storedDefaults.values.empty());
  EXPECT_TRUE(startScripts().empty());
  queue.runDue();
  EXPECT_TRUE(start->removed);

  // A probe still in flight when the delegate is gone does nothing either.
  launch();
  ready(true);
  queue.advance(0.1);
  auto& board = web();
  auto held = delegate->web;
  delegate.reset();
  board.answerAll(answer(true, "", "dark"));
  EXPECT_TRUE(app.storedDefaults.values.empty());
}

TEST_F(StartPictureTest, WorkStillPendingWhenTheDelegateGoesReachesNothingOfIt) {
  // A removal already scheduled still takes the view away.
  launchAndShowBoard([&] { return now() >= 0.6 - 1e-9 ? answer(true) : answer(false); });
  auto start = app.window->webViews[1];
  queue.advance(0.6);
  ASSERT_EQ(delegate->picture->view(), nullptr);
  ASSERT_FALSE(start->removed) << "held until 0.9 s";
  delegate.reset();
  queue.advance(0.3);
  EXPECT_TRUE(start->removed);

  // The board view's paint, answered after the delegate went, starts no drop and no plugin run.
  launchAndShowBoard([] { return answer(true); });
  web().holdPaints = true;
  queue.advance(0.2);
  ASSERT_EQ(web().paintWaits.size(), 1u);
  auto painted = web().paintWaits.front();
  auto lines = logLines;
  delegate.reset();
  painted();
  queue.advance(1.0);
  EXPECT_EQ(logLines, lines);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(StartPictureTest, WatchingTwiceKeepsOneTimerAndTheFirstStartTime) {
  launch();
  ready(true);
  auto since = delegate->picture->pollSince();
  ASSERT_TRUE(since);
  clock.advance(0.05);
  delegate->picture->watch();
  EXPECT_EQ(queue.repeating(), 1u);
  EXPECT_EQ(delegate->picture->pollSince(), since);
}

TEST_F(StartPictureTest, FailWhileCoveringRemovesItAtOnceAndNothingWatchesLater) {
  launch();
  auto* start = startView();
  delegate->fail("The board did not answer in 30 seconds.");
  EXPECT_EQ(delegate->picture->view(), nullptr);
  EXPECT_FALSE(start->removed) << "removed on a later turn";
  queue.runDue();
  EXPECT_TRUE(start->removed);
  delegate->picture->watch();
  EXPECT_EQ(queue.repeating(), 0u);
}

TEST_F(StartPictureTest, ToldOnceThatTheBoardLiesBeneath) {
  launch();
  ready(true);
  web().currentURL = "http://127.0.0.1:4242/#/cockpit";
  delegate->webViewDidFinishNavigation(web());
  delegate->webViewDidFinishNavigation(web());
  delegate->webViewDidFinishNavigation(*startView());  // the start picture's own load does not count
  EXPECT_EQ(startScripts(), (std::vector<std::string>{"document.body.classList.add('over-board')"}));
  EXPECT_TRUE(delegate->picture->isOverBoard());
}

TEST_F(StartPictureTest, TheBoardPagesFinishedLoadIsProbedAtOnce) {
  // The page drew its first screen as it loaded: the answer comes at the load's end, not at the next tick.
  for (bool board : {true, false}) {
    SCOPED_TRACE(board ? "the board page" : "another page");
    launchAndShowBoard([] { return answer(true); });
    queue.runDue();
    ASSERT_EQ(delegate->picture->state(), StartPictureController::State::Watching);
    auto* start = startView();
    web().currentURL = board ? "http://127.0.0.1:4242/#/cockpit" : "http://localhost:4242/";
    delegate->webViewDidFinishNavigation(web());
    // No tick has come yet: only the load's end can have asked.
    queue.runDue();
    queue.runDue();
    EXPECT_EQ(start->removed, board);
    delegate.reset();
  }
}

TEST_F(StartPictureTest, FinishedNavigationElsewhereDoesNotTellTheStartPage) {
  launch();
  web().currentURL = "http://localhost:4242/";
  delegate->webViewDidFinishNavigation(web());
  EXPECT_TRUE(startScripts().empty());
  EXPECT_FALSE(delegate->picture->isOverBoard());
}

}  // namespace
}  // namespace testing_support
