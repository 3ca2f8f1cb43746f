#pragma once
// Small address helpers for the decisions about what a web view shows and what the desktop opens. Pure; any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The host, without port or user information and without the brackets of an IPv6 literal; empty when the
// address has none (a file, data or about address, or an empty text).
std::string urlHost(std::string_view url);

// The scheme in lower case ("https", "mailto"), or empty when the text does not begin with one.
std::string urlScheme(std::string_view url);

// The origin of a hierarchical address as a page serialises it ("http://127.0.0.1:4141"): scheme and host in
// lower case, the port only when it is not the scheme's default. Empty when the address has no host.
std::string urlOrigin(std::string_view url);

// What follows the origin in `url` ("/?project=a#/ledger"), when `url` is an address on exactly `origin`
// (as urlOrigin gives it) written plainly as that origin and a path; nothing otherwise.
std::optional<std::string> urlAfterOrigin(std::string_view url, std::string_view origin);

// A file address for an absolute path, with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& path);
