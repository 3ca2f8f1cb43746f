#pragma once
// Small address helpers for the decisions about what a web view shows and what the desktop opens. Pure; any
// thread.

#include <filesystem>
#include <string>
#include <string_view>

// The host, without port or user information and without the brackets of an IPv6 literal; empty when the
// address has none (a file, data or about address, or an empty text).
std::string urlHost(std::string_view url);

// A file address for an absolute path, with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& path);
