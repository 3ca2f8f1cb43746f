// The board's life on its own: a board whose start and answers the test decides, a fake clock for the
// restarts' delays.

#include "app/board_session.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "board/board.h"
#include "tests/support/fake_main_queue.h"
#include "tests/support/test_env.h"

namespace testing_support {
namespace {

using State = BoardSession::State;
using Reason = BoardSession::Reason;
using Answer = BoardSession::Answer;
using Kind = BoardRestarts::Decision::Kind;

// Stands in for what a BoardSession reaches outside itself: the board starts without a process, an
// answer comes when a test calls answered(), and delays pass when a test advances the queue. Tests
// set startError and storageProblem beforehand, and read paths and timeouts afterwards.
class BoardSessionTest : public ::testing::Test {
 public:
  // The lambdas capture the fixture, and queue and clock go over as pointers to its fields, so a
  // session made from these services must not outlive the test. The lambdas read startError and
  // storageProblem at each call, so a test can change them while a session exists.
  AppServices services() {
    AppServices s;
    s.makeBoard = [this] { return std::make_shared<Board>(queue); };
    // The path is noted before the throw, so a failed start shows up in paths too. The port tells
    // launches apart: a board with port 0 gets 4242, and the same board started again gets 4243.
    s.startBoard = [this](Board& board, const std::string& path) {
      paths.push_back(path);
      if (startError) throw std::runtime_error(*startError);
      board.port = board.port == 0 ? 4242 : board.port + 1;
    };
    // Keeps the timeout and drops the callback, so no answer arrives by itself; the tests report
    // one through answered().
    s.waitReady = [this](Board&, double timeout, std::function<void(bool)>) { timeouts.push_back(timeout); };
    s.storageProblem = [this] { return storageProblem; };
    s.queue = &queue;
    s.clock = &clock;
    return s;
  }

  // Ends the board with `code` until the restarts give up; each restart starts it again.
  void endForGood(BoardSession& session, int code) {
    // Goes round limit + 1 times: with a limit of 3, three ends each lead to a restart and the
    // fourth finds the limit reached. Advancing 10 seconds outlasts the longest delay, 5 seconds,
    // so each restart has run before the next end is reported.
    for (int i = 0; i <= BoardRestarts::limit; ++i) {
      session.ended(code, std::nullopt, [&] { session.start(session.path()); });
      queue.advance(10);
    }
  }

  ScopedHome home_;
  FakeClock clock;
  FakeMainQueue queue{clock};
  std::optional<std::string> startError;
  std::optional<std::string> storageProblem;
  std::vector<std::string> paths;
  std::vector<double> timeouts;
};

// Follows one session through two launches. The board answers on port 4242 and ends while it shows
// a page of project alpha; 0.5 seconds later it starts again on 4243, and the page's address is
// put together from the new port, the old query and the route kept last.
TEST_F(BoardSessionTest, ARestartedBoardShowsTheSamePageOnItsNewPort) {
  BoardSession session(services());
  EXPECT_EQ(session.state(), State::Launching);
  EXPECT_EQ(session.origin(), "") << "no board yet: no address is the board's";
  EXPECT_FALSE(session.isBoardPage("http://127.0.0.1:4242/#/cockpit"));

  ASSERT_TRUE(session.start("/usr/bin:/bin"));
  session.waitReady([](bool) {});
  EXPECT_EQ(timeouts, std::vector<double>{BoardSession::readyTimeout});
  EXPECT_EQ(session.state(), State::Starting);
  EXPECT_TRUE(session.isBoardPage("http://127.0.0.1:4242/#/cockpit"));
  EXPECT_EQ(session.answered(true), Answer::First);
  EXPECT_EQ(session.state(), State::Ready);
  EXPECT_TRUE(session.answeredOnce());

  bool startedAgain = false;
  auto decision = session.ended(9, "http://127.0.0.1:4242/?project=alpha#/ledger", [&] {
    startedAgain = true;
    session.start(session.path());
  });
  EXPECT_EQ(decision.kind, Kind::Restart);
  EXPECT_EQ(session.state(), State::Restarting);
  EXPECT_EQ(session.answered(true), Answer::Ignored) << "an answer while the restart waits";
  // Comes after ended() was given the page's address and replaces just the fragment: "#/ledger"
  // gives way to "#/knowledge", while "?project=alpha" stays.
  session.keepRoute("#/knowledge");
  queue.advance(0.5);
  ASSERT_TRUE(startedAgain);
  EXPECT_EQ(paths, (std::vector<std::string>{"/usr/bin:/bin", "/usr/bin:/bin"}));
  EXPECT_EQ(session.launch(), 2u);
  EXPECT_FALSE(session.isBoardPage("http://127.0.0.1:4242/#/cockpit")) << "the ended board's port";
  EXPECT_EQ(session.answered(true), Answer::Again);
  EXPECT_EQ(session.state(), State::Ready);
  EXPECT_EQ(session.takeAddressAgain(), "http://127.0.0.1:4243/?project=alpha#/knowledge");
  EXPECT_EQ(session.takeAddressAgain(), "http://127.0.0.1:4243/#/cockpit") << "taken once";
}

// Runs each cause without and then with a storage problem, and expects the same state and reason
// both times; just the text may gain a first line. With the problem "Full" a failed start reads
// "Full.", a line break, then "The board could not start: cannot run node". The cases with
// storageFirst false keep their text as it is.
TEST_F(BoardSessionTest, EveryStopIsOneStateWithItsReasonAndText) {
  const std::string reopen = " Quit and open Brell_osk again.";
  struct Case {
    const char* name;
    // Gets the fixture as an argument because the case lambdas capture nothing, yet some must set
    // startError or advance the queue.
    std::function<void(BoardSessionTest&, BoardSession&)> cause;
    Reason reason;
    std::string text;
    bool storageFirst;
  };
  const std::vector<Case> cases = {
      {"start throws",
       [](BoardSessionTest& t, BoardSession& s) {
         t.startError = "cannot run node";
         s.start("/usr/bin");
       },
       Reason::CouldNotStart, "The board could not start: cannot run node", true},
      {"no answer",
       [](BoardSessionTest&, BoardSession& s) {
         s.start("/usr/bin");
         EXPECT_EQ(s.answered(false), Answer::NoAnswer);
       },
       Reason::NoAnswer, "The board did not answer in 30 seconds.", true},
      {"a restart that cannot start",
       [](BoardSessionTest& t, BoardSession& s) {
         s.start("/usr/bin");
         s.answered(true);
         // Set after the first start has worked, so it is the restart, 0.5 seconds after the end,
         // that throws. That one failure stops the session; the remaining restarts are not tried.
         t.startError = "node is gone";
         s.ended(1, std::nullopt, [&s] { s.start(s.path()); });
         t.queue.advance(0.5);
       },
       Reason::CouldNotStart, "The board could not start: node is gone", true},
      {"ended past the restarts",
       [](BoardSessionTest& t, BoardSession& s) {
         s.start("/usr/bin");
         s.answered(true);
         t.endForGood(s, 1);
       },
       Reason::Ended, "The board stopped (exit 1)." + reopen, true},
      {"data folder in use",
       [](BoardSessionTest&, BoardSession& s) {
         s.start("/usr/bin");
         s.ended(Board::folderInUseStatus, std::nullopt, [] { FAIL() << "no restart"; });
       },
       Reason::FolderInUse,
       "Another Brell_osk uses this data folder, so this one cannot start its board. Quit the other one, "
       "then open Brell_osk again.",
       false},
      {"lock planted",
       [](BoardSessionTest&, BoardSession& s) {
         s.start("/usr/bin");
         s.ended(Board::lockPlantedStatus, std::nullopt, [] { FAIL() << "no restart"; });
       },
       Reason::LockPlanted,
       "The board did not start: its lock file is not a lock, so it cannot tell whether another board uses "
       "the data folder. Make sure no other Brell_osk runs, then move this file away: " +
           (Board::workingFolder() / "board.lock").string(),
       false},
  };
  for (std::optional<std::string> problem :
       {std::optional<std::string>(), std::optional<std::string>("Full")})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + std::string(problem ? " / storage problem" : ""));
      storageProblem = problem;
      // A case that made the start throw leaves its error behind; without the reset the next
      // case's board would not start either.
      startError.reset();
      BoardSession session(services());
      c.cause(*this, session);
      EXPECT_EQ(session.state(), State::Stopped);
      EXPECT_EQ(session.stopReason(), c.reason);
      EXPECT_EQ(session.failureText(), (problem && c.storageFirst ? "Full.\n" : "") + c.text);

      // Stopped for good: a late answer shows nothing, and a later end restarts nothing.
      EXPECT_EQ(session.answered(true), Answer::Ignored);
      auto ended = session.ended(1, std::nullopt, [] { FAIL() << "no restart after a stop"; });
      EXPECT_NE(ended.kind, Kind::Restart);
      EXPECT_EQ(session.state(), State::Stopped);
      // Runs any timer that is left while the session still exists, so a restart scheduled by the
      // late end would reach the FAIL callback above.
      queue.advance(60);
    }
  // The board page's crash is told without a stop; "Quit and open Brell_osk again." ends it too.
  EXPECT_EQ(BoardSession::failureText(Reason::PageCrashed),
            "The board page stopped working and did not come back." + reopen);
  EXPECT_EQ(BoardSession::failureText(Reason::PortTaken),
            "Another program answered on the board's port, so Brell_osk does not show it." + reopen);
}

// The first restart is due 0.5 seconds after the end, so 0.2 quits while it is still waiting and
// 0.6 quits after the new board was started: starts stays 0 in the first round and 1 in the
// second. Quitting is a state of its own, without a stop reason.
TEST_F(BoardSessionTest, QuittingStartsAndShowsNothingMore) {
  for (double after : {0.2, 0.6}) {
    SCOPED_TRACE(after);
    BoardSession session(services());
    session.start("/usr/bin");
    session.answered(true);
    int starts = 0;
    session.ended(9, std::nullopt, [&] {
      ++starts;
      session.start(session.path());
    });
    queue.advance(after);  // waiting for the delay, or the new board starts
    session.quit();
    EXPECT_TRUE(session.quitting());
    queue.advance(600);
    EXPECT_EQ(starts, after < 0.5 ? 0 : 1);
    EXPECT_EQ(session.answered(true), Answer::Ignored);
    EXPECT_EQ(session.ended(9, std::nullopt, [] { FAIL(); }).kind, Kind::None);
    EXPECT_EQ(session.state(), State::Quitting);
    EXPECT_FALSE(session.stopReason());
  }
}

}  // namespace
}  // namespace testing_support
