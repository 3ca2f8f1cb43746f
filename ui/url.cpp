#include "ui/url.h"

#include "platform/text.h"

std::string urlScheme(std::string_view url) {
  return platform::addressScheme(url);
}

std::string urlOrigin(std::string_view url) {
  return platform::addressOrigin(url);
}

std::string urlHost(std::string_view url) {
  return platform::addressHost(url);
}

std::string fileURL(const std::filesystem::path& path) {
  return platform::fileAddress(path);
}
