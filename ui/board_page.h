#pragma once
// Where an address of the board view is: the running board's own page, another page of this machine, or
// elsewhere. The one answer behind every "is this the board page?" of the app (what the page may ask, the
// start picture's probe, the running agents' count) and behind the links that stay in the view. Pure; any
// thread.

#include <string_view>

namespace BoardPage {

enum class Place {
  Board,        // on exactly the board's origin: scheme, host and port
  ThisMachine,  // another address on this machine ("127.0.0.1" or "localhost", any scheme and port)
  Elsewhere,    // anything else: another host, or an address without one (blank, data, file)
};

// `boardOrigin` is the running board's origin as Board::baseURL gives it ("http://127.0.0.1:4242"); empty
// when no board has a port, and then no address is the board's.
Place place(std::string_view url, std::string_view boardOrigin);

// Whether `url` is the running board's own page: another local server's page gets nothing of the user's.
bool isBoard(std::string_view url, std::string_view boardOrigin);

}  // namespace BoardPage
