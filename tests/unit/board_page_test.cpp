// Where an address of the board view is: the board's own page only on its exact origin.

#include "ui/board_page.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardPage, OnlyTheBoardsExactOriginIsTheBoard) {
  using Place = BoardPage::Place;
  constexpr const char* board = "http://127.0.0.1:4242";
  const struct {
    const char* url;
    const char* origin;
    Place place;
  } cases[] = {
      {"http://127.0.0.1:4242/#/cockpit", board, Place::Board},
      {"http://127.0.0.1:4242", board, Place::Board},
      {"HTTP://127.0.0.1:4242/?project=a#/ledger", board, Place::Board},
      // Another port, scheme or spelling of this machine is another server's page.
      {"http://127.0.0.1:4243/#/cockpit", board, Place::ThisMachine},
      {"https://127.0.0.1:4242/", board, Place::ThisMachine},
      {"http://localhost:4242/", board, Place::ThisMachine},
      {"ws://localhost/", board, Place::ThisMachine},
      // No board running: nothing is the board's, however it looks.
      {"http://127.0.0.1:4242/#/cockpit", "", Place::ThisMachine},
      {"http://127.0.0.1.example.com:4242/", board, Place::Elsewhere},
      {"https://example.com/", board, Place::Elsewhere},
      {"about:blank", board, Place::Elsewhere},
      {"file:///opt/app/start.html", board, Place::Elsewhere},
      {"", board, Place::Elsewhere},
      {"", "", Place::Elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " with " + c.origin);
    EXPECT_EQ(BoardPage::place(c.url, c.origin), c.place);
    EXPECT_EQ(BoardPage::isBoard(c.url, c.origin), c.place == Place::Board);
  }
}

}  // namespace
