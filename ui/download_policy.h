#pragma once
// Which downloads the board view may start: only what the board itself offers, from its own origin. Pure;
// any thread.

#include <optional>
#include <string>
#include <string_view>

// The origin of an http or https address, as platform::addressOrigin writes it; a blob address counts with
// the origin inside it. Nothing for any other address (data, file, about), for one with user information, or
// for one that does not parse.
std::optional<std::string> webOrigin(std::string_view url);

// Whether `url` has the same origin as the board at `boardBaseURL` ("http://127.0.0.1:4242").
bool boardOffersDownload(std::string_view url, std::string_view boardBaseURL);
