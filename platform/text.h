#pragma once
// Text and addresses, done by the platform's own libraries (GLib and Pango on Linux). Pure; any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether `text` is UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. A NUL byte is text.
bool validUtf8(std::string_view text);

// The first `limit` characters of `text`, characters as a reader counts them (Unicode's extended grapheme
// clusters: an accented letter, a flag or a joined emoji is one). A piece that is not UTF-8 counts as one.
std::string firstCharacters(std::string_view text, std::size_t limit);

// The host of an absolute address, lower case, without port, user information or the brackets of an IPv6
// literal; empty when the address has none (a file, data or about address) or is not an address.
std::string addressHost(std::string_view address);

// The scheme of an absolute address, lower case; empty when `address` is not one.
std::string addressScheme(std::string_view address);

// The string value of `key` in the top-level dict of an XML property list (a document of the shape
// <plist><dict><key>…</key><string>…</string>…</dict></plist>, with its XML declaration and doctype). Nothing
// when the document is not well-formed XML of that shape, when the key is missing or appears twice, or when
// its value is not a string.
std::optional<std::string> propertyListString(std::string_view document, std::string_view key);

// The origin of an absolute address with a host: scheme, host and port ("http://127.0.0.1:4242"), lower case,
// the port left out where it is the scheme's default, an IPv6 host in brackets; empty when it has no host.
std::string addressOrigin(std::string_view address);

// Whether an absolute address names user information before its host ("http://name@host/", even an empty
// name). GLib reads a backslash there as part of that information, where a browser ends the host at it.
bool addressHasUserInfo(std::string_view address);

// Whether `id` is a valid application identifier, as GLib judges it (dot-separated elements of letters,
// digits, "_" and "-", at least two, none empty or starting with a digit, at most 255 characters).
bool validApplicationId(std::string_view id);

// The SHA-256 digest of `bytes` in lower-case hexadecimal: a short, stable name for a longer text.
std::string sha256Hex(std::string_view bytes);

// The file address of an absolute path, every byte an address cannot hold percent-encoded; empty for a
// relative path.
std::string fileAddress(const std::filesystem::path& path);

}  // namespace platform
