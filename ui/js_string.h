#pragma once
// Quoting for page scripts: every value the app writes into a script it hands to a web view goes through
// `jsString`, which gives a complete JavaScript string literal (quotes included) that evaluates to the input.
// Pure; any thread.

#include <string>
#include <string_view>

// The JSON string form of `text` (UTF-8 in, UTF-8 out): `"` `\` and `/` are escaped with a backslash, the
// usual short escapes (\b \f \n \r \t) stand for their control characters, the other characters below U+0020
// become \u00XX, and everything else (U+007F and all non-ASCII text included) is kept as it is.
std::string jsString(std::string_view text);
