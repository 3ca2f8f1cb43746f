// Where an address of the board view is.

#include "ui/board_page.h"

#include "platform/text.h"

namespace BoardPage {

Place place(std::string_view url, std::string_view boardOrigin) {
  // The board's own host is usually this machine too, so it is tested first. Without the empty
  // check, an address with no origin would match a missing board.
  if (!boardOrigin.empty() && platform::addressOrigin(url) == boardOrigin) return Place::Board;
  auto host = platform::addressHost(url);
  if (host == "127.0.0.1" || host == "localhost") return Place::ThisMachine;
  return Place::Elsewhere;
}

bool isBoard(std::string_view url, std::string_view boardOrigin) {
  return place(url, boardOrigin) == Place::Board;
}

}  // namespace BoardPage
