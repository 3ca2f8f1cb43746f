#pragma once

#include <string>

namespace platform::gtk {

// A diagnostic trail for the display tests: with BRELL_OSK_UI_TRACE naming a file, what the views and the
// label did is appended to it, one line each. Off unless the environment of the process asks for it; web
// content cannot turn it on.
void trace(const std::string& line);
// Whether the trail is on.
bool tracing();

}  // namespace platform::gtk
