#include "ui/url.h"

#include "platform/text.h"

std::optional<std::string> urlAfterOrigin(std::string_view url, std::string_view origin) {
  if (origin.empty() || platform::addressOrigin(url) != origin) return std::nullopt;
  // Only the plain spelling: user information or an explicit default port would shift the rest.
  if (url.substr(0, origin.size()) != origin || url.size() == origin.size() || url[origin.size()] != '/') {
    return std::nullopt;
  }
  return std::string(url.substr(origin.size()));
}
