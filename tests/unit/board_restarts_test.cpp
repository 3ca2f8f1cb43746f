// The restart decisions on a fake clock and main queue: delays, the limit within its window, and what a stop
// or a late report does.

#include "board/board_restarts.h"

#include <gtest/gtest.h>

#include "tests/support/fake_main_queue.h"

namespace testing_support {
namespace {

using State = BoardRestarts::State;
using Kind = BoardRestarts::Decision::Kind;

class BoardRestartsTest : public ::testing::Test {
 public:
  // The board ends now; returns the decision.
  BoardRestarts::Decision ends() {
    return restarts.boardEnded([this] { ++starts; });
  }

  FakeClock clock;
  FakeMainQueue queue{clock};
  BoardRestarts restarts{queue, clock};
  int starts = 0;
};

TEST_F(BoardRestartsTest, GrowingDelaysThenTheLimitWithinTheWindow) {
  const double delays[] = {0.5, 2.0, 5.0};
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto decision = ends();
    EXPECT_EQ(decision.kind, Kind::Restart);
    EXPECT_EQ(decision.count, n);
    EXPECT_EQ(decision.delay, delays[n - 1]);
    EXPECT_EQ(restarts.state(), State::Waiting);
    EXPECT_TRUE(restarts.restarting());
    EXPECT_EQ(ends().kind, Kind::None) << "a second report while waiting changes nothing";

    queue.advance(delays[n - 1] - 0.01);
    EXPECT_EQ(starts, n - 1) << "not before its delay";
    queue.advance(0.01);
    EXPECT_EQ(starts, n);
    EXPECT_EQ(restarts.state(), State::Starting);
    // The restarted board dies again before it answered, or after (the first two rounds).
    if (n == 2) {
      restarts.boardReady();
      EXPECT_EQ(restarts.state(), State::Running);
    }
  }
  auto last = ends();
  EXPECT_EQ(last.kind, Kind::LimitReached);
  EXPECT_EQ(last.count, 3);
  EXPECT_EQ(restarts.state(), State::GaveUp);
  EXPECT_FALSE(restarts.restarting());
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(ends().kind, Kind::None) << "giving up is final";
  queue.advance(600);
  EXPECT_EQ(starts, 3);
}

TEST_F(BoardRestartsTest, RestartsOlderThanTheWindowNoLongerCount) {
  for (int n = 0; n < 3; ++n) {
    ends();
    queue.advance(10);
    restarts.boardReady();
  }
  // Five minutes after the first restart, one place is free again, with the shortest delay.
  queue.advance(BoardRestarts::windowSeconds - 30 + 1);
  auto decision = ends();
  EXPECT_EQ(decision.kind, Kind::Restart);
  EXPECT_EQ(decision.count, 3);
  EXPECT_EQ(decision.delay, 5.0);
  queue.advance(5);
  restarts.boardReady();
  // A board that ends once an hour is restarted every time, at once.
  for (int hour = 0; hour < 5; ++hour) {
    queue.advance(3600);
    decision = ends();
    EXPECT_EQ(decision.kind, Kind::Restart);
    EXPECT_EQ(decision.count, 1);
    EXPECT_EQ(decision.delay, 0.5);
    queue.advance(0.5);
    restarts.boardReady();
  }
  EXPECT_EQ(starts, 9);
}

TEST_F(BoardRestartsTest, StopAndGiveUpCancelAWaitingRestart) {
  struct Case {
    const char* name;
    void (BoardRestarts::*end)();
    State state;
  };
  const Case cases[] = {{"stop", &BoardRestarts::stop, State::Stopped},
                        {"give up", &BoardRestarts::giveUp, State::GaveUp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock caseClock;
    FakeMainQueue caseQueue{caseClock};
    BoardRestarts caseRestarts{caseQueue, caseClock};
    int caseStarts = 0;
    caseRestarts.boardEnded([&] { ++caseStarts; });
    (caseRestarts.*c.end)();
    EXPECT_EQ(caseRestarts.state(), c.state);
    EXPECT_EQ(caseQueue.pending(), 0u);
    caseQueue.advance(60);
    EXPECT_EQ(caseStarts, 0);
    EXPECT_EQ(caseRestarts.boardEnded([&] { ++caseStarts; }).kind, Kind::None);
    caseRestarts.boardReady();
    EXPECT_EQ(caseRestarts.state(), c.state);
  }
  // Giving up does not undo a stop.
  restarts.stop();
  restarts.giveUp();
  EXPECT_EQ(restarts.state(), State::Stopped);
}

TEST_F(BoardRestartsTest, GoingAwayWhileWaitingLeavesNoTimer) {
  {
    BoardRestarts shortLived{queue, clock};
    shortLived.boardEnded([this] { ++starts; });
    EXPECT_EQ(queue.pending(), 1u);
  }
  EXPECT_EQ(queue.pending(), 0u);
  queue.advance(10);
  EXPECT_EQ(starts, 0);
}

}  // namespace
}  // namespace testing_support
