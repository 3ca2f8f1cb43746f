// The board view's web process ending: one reload, then a failure text.
#include <algorithm>

#include "tests/unit/app_fixture.h"

namespace testing_support {
namespace {

class AppWebProcess : public AppFixture {};

// The fake view records a reload as the word "reload" in the same list as the addresses it loads,
// so counting that entry tells reloads from page loads.
size_t reloads(const FakeWebView& view) {
  return static_cast<size_t>(std::count(view.loads.begin(), view.loads.end(), "reload"));
}

TEST_F(AppWebProcess, ReloadsOnceAndAgainAfterTheReloadFinished) {
  launch();
  ready(true);
  // The start page has painted: the starting text is gone, so a failure text would show.
  startView()->currentURL = startView()->loads.at(0);
  delegate->webViewDidFinishNavigation(*startView());
  queue.runDue();
  delegate->webViewDidFinishNavigation(web());

  delegate->webViewWebContentProcessDidTerminate(web());
  EXPECT_EQ(reloads(web()), 1u);
  EXPECT_TRUE(status().hidden());
  EXPECT_FALSE(web().hidden);

  // The reload worked: a later crash is recovered the same way.
  delegate->webViewDidFinishNavigation(web());
  // The finish just reported is what earns this second reload; without it, this end would hide the
  // view and show the failure text, as in the next test.
  delegate->webViewWebContentProcessDidTerminate(web());
  EXPECT_EQ(reloads(web()), 2u);
  EXPECT_TRUE(status().hidden());
}

TEST_F(AppWebProcess, EndingAgainBeforeTheReloadFinishedShowsTheFailure) {
  launch();
  ready(true);
  delegate->webViewDidFinishNavigation(web());
  delegate->webViewWebContentProcessDidTerminate(web());
  // No navigation finishes between the two ends, so only the first one reloads and the count stays
  // at 1.
  delegate->webViewWebContentProcessDidTerminate(web());
  EXPECT_EQ(reloads(web()), 1u);
  EXPECT_FALSE(status().hidden());
  EXPECT_EQ(status().text(), BoardSession::failureText(BoardSession::Reason::PageCrashed) +
                                 "\nLog: ~/.local/state/Brell_osk/board.log");
  EXPECT_TRUE(web().hidden);
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "board view: its web process ended again"), 1);
}

TEST_F(AppWebProcess, AStoppedBoardKeepsItsOwnMessage) {
  launch();
  ready(true);
  boardEndsForGood(1);
  auto stopped = status().text();
  // On a running board the first of these two ends would reload and the second would replace the
  // text, so both are needed to show that neither happens here.
  delegate->webViewWebContentProcessDidTerminate(web());
  delegate->webViewWebContentProcessDidTerminate(web());
  EXPECT_EQ(reloads(web()), 0u);
  EXPECT_EQ(status().text(), stopped);
}

TEST_F(AppWebProcess, AnEndedStartPictureGoesAwayAndTheBoardStays) {
  launch();
  ASSERT_NE(startView(), nullptr);
  delegate->webViewWebContentProcessDidTerminate(*startView());
  queue.runDue();
  // The fixture still hands out the removed view, while the delegate's picture has let go of it.
  EXPECT_TRUE(startView()->removed);
  EXPECT_EQ(delegate->picture->view(), nullptr);
  EXPECT_EQ(reloads(web()), 0u);
  EXPECT_FALSE(web().hidden);
}

}  // namespace
}  // namespace testing_support

namespace testing_support {
namespace {

TEST_F(AppWebProcess, OnlyTheBoardViewDownloadsFromTheBoard) {
  launch();
  ready(true);
  EXPECT_TRUE(delegate->webViewShouldDownload(web(), "http://127.0.0.1:4242/x.csv"));
  EXPECT_FALSE(delegate->webViewShouldDownload(web(), "http://127.0.0.1:4243/x.csv"));
  ASSERT_NE(startView(), nullptr);
  EXPECT_FALSE(delegate->webViewShouldDownload(*startView(), "http://127.0.0.1:4242/x.csv"));
  // The refusal for port 4243 came earlier, so this last line, with port 4242, belongs to the
  // start picture: right address, wrong view.
  EXPECT_EQ(logLines.back(), "download refused: http://127.0.0.1:4242/x.csv");
}

}  // namespace
}  // namespace testing_support
