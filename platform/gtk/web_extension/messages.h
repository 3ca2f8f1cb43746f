#pragma once
// The user messages that the web process extension sends to its view, named once for both sides.

namespace platform::gtk {

// A script message: (handler, origin of the posting frame, body).
inline constexpr const char* scriptMessageName = "brell-script-message";
// A frame's window.open outside a click: (origin, url).
inline constexpr const char* openWindowMessageName = "brell-open-window";
// To a page: run a script in its main frame and reply with the answer. Parameters (script); the reply's
// parameters (answer), the answer as a script message body.
inline constexpr const char* evaluateMessageName = "brell-evaluate";
// To a page: reply once the page has rendered two animation frames.
inline constexpr const char* paintWaitMessageName = "brell-paint-wait";
// To a page: run the body of an async function in its main frame. Parameters (body); the reply's parameters
// (answer), what the function's promise resolved to.
inline constexpr const char* callAsyncMessageName = "brell-call-async";

// To every web process: requests to exactly this origin carry this header from now on, and no others do.
// Parameters (origin, header name, header value); an empty origin stops it. The same three texts follow the
// handler names in the extension's initialization data, "(assss)".
inline constexpr const char* originHeaderMessageName = "brell-origin-header";

}  // namespace platform::gtk
