#include "ui/download_policy.h"

#include <cctype>

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool allDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> webOrigin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme == "blob") return webOrigin(url.substr(colon + 1));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string port = scheme == "http" ? "80" : "443";
  auto close = authority.rfind(']');
  auto portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && (close == std::string_view::npos || portColon > close)) {
    auto digits = authority.substr(portColon + 1);
    host = authority.substr(0, portColon);
    if (!digits.empty()) {
      if (!allDigits(digits)) return std::nullopt;
      port = std::to_string(std::stoi(std::string(digits)));
    }
  }
  if (host.empty()) return std::nullopt;
  return scheme + "://" + lower(host) + ":" + port;
}

bool boardOffersDownload(std::string_view url, std::string_view boardBaseURL) {
  auto board = webOrigin(boardBaseURL);
  auto offered = webOrigin(url);
  return board && offered && *board == *offered;
}
