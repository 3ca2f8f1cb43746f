#include "startpicture/start_picture.h"

#include <nlohmann/json.hpp>

#include "board/bundle.h"

namespace StartPicture {

std::filesystem::path page() {
  return Bundle_::resources() / "start.html";
}

double remaining(platform::Clock::TimePoint openedAt, platform::Clock::TimePoint now) {
  double elapsed = platform::secondsBetween(openedAt, now);
  if (elapsed < showAfter) return 0;
  return minTotal - elapsed >= 0 ? minTotal - elapsed : 0;
}

double remaining(platform::Clock::TimePoint openedAt) {
  return remaining(openedAt, platform::systemClock().now());
}

bool isTheme(std::string_view theme) {
  return theme == "light" || theme == "dark";
}

std::optional<ProbeAnswer> readProbeAnswer(std::string_view answer) {
  if (answer == "wait") return std::nullopt;
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  ProbeAnswer read;
  if (auto gone = json.find("gone"); gone != json.end() && gone->is_boolean()) read.gone = gone->get<bool>();
  if (auto cap = json.find("cap"); cap != json.end() && cap->is_string()) read.cap = cap->get<std::string>();
  if (auto theme = json.find("theme");
      theme != json.end() && theme->is_string() && isTheme(theme->get_ref<const std::string&>())) {
    read.theme = theme->get<std::string>();
  }
  return read;
}

}  // namespace StartPicture
