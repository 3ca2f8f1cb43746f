/*
 * Allows a download by reducing both addresses to web origins and comparing them.
 */
#include "ui/download_policy.h"

#include "platform/text.h"

std::optional<std::string> webOrigin(std::string_view url) {
  auto scheme = platform::addressScheme(url);
  if (scheme == "blob") return webOrigin(url.substr(url.find(':') + 1));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // Where GLib and the browser could read different hosts, no origin at all.
  if (platform::addressHasUserInfo(url)) return std::nullopt;
  auto origin = platform::addressOrigin(url);
  if (origin.empty()) return std::nullopt;
  return origin;
}

bool boardOffersDownload(std::string_view url, std::string_view boardBaseURL) {
  auto board = webOrigin(boardBaseURL);
  auto offered = webOrigin(url);
  // Both origins must exist, so two addresses without one do not match.
  return board && offered && *board == *offered;
}
