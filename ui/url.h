#pragma once
// The address of a board page, to show it again on another port. Pure; any thread. The host, scheme and
// origin of an address come from platform/text.h.

#include <optional>
#include <string>
#include <string_view>

// What follows the origin in `url` ("/?project=a#/ledger"), when `url` is an address on exactly `origin`
// (as platform::addressOrigin gives it) written plainly as that origin and a path; nothing otherwise.
std::optional<std::string> urlAfterOrigin(std::string_view url, std::string_view origin);
