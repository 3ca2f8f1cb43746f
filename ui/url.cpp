#include "ui/url.h"

namespace {

// ASCII only, whatever the locale says.
bool isAlnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool isdigit(char ch) {
  return ch >= '0' && ch <= '9';
}

char lower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

}  // namespace

std::string urlScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlnum(url[0]) || isdigit(url[0])) return {};
  std::string scheme;
  for (char ch : url.substr(0, colon)) {
    if (!isAlnum(ch) && ch != '+' && ch != '-' && ch != '.') return {};
    scheme += lower(ch);
  }
  return scheme;
}

std::string urlOrigin(std::string_view url) {
  auto scheme = urlScheme(url);
  auto host = urlHost(url);
  if (scheme.empty() || host.empty()) return {};
  auto authority = url.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    port = authority.substr(colon + 1);
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  bool ipv6 = host.find(':') != std::string::npos;
  std::string origin = scheme + "://" + (ipv6 ? "[" + host + "]" : host);
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

std::string urlHost(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char ch : url.substr(0, colon)) {
    if (!isAlnum(ch) && ch != '+' && ch != '-' && ch != '.') return {};
  }
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  std::string host(authority.substr(0, authority.find(':')));
  for (char& ch : host) ch = lower(ch);
  return host;
}

std::string fileURL(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : path.string()) {
    auto byte = static_cast<unsigned char>(ch);
    if (isAlnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
  return out;
}
