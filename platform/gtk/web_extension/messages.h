#pragma once
// The user messages that the web process extension sends to its view, named once for both sides.

namespace platform::gtk {

// A script message: (handler, origin of the posting frame, body).
inline constexpr const char* scriptMessageName = "brell-script-message";
// A frame's window.open outside a click: (origin, url).
inline constexpr const char* openWindowMessageName = "brell-open-window";

}  // namespace platform::gtk
