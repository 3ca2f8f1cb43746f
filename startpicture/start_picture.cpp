/*
 * Computes how much longer the start picture stays and turns the probe's raw answer into checked
 * fields, with malformed input ending in nullopt or defaults.
 */
#include "startpicture/start_picture.h"

#include <nlohmann/json.hpp>

#include "board/bundle.h"
#include "board/json_fields.h"

namespace StartPicture {

std::filesystem::path page() {
  return Bundle_::resources() / "start.html";
}

// With 0.4 and 0.9 as limits, 0.3 s elapsed gives 0, 0.5 s gives 0.4, and 1.2 s gives 0, never a
// negative wait.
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
  // With exceptions off, bad JSON comes back as a discarded value, which the next line must reject
  // before fields are read.
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  ProbeAnswer read;
  read.at = JsonFields::field<std::string>(json, "at").value_or("");
  read.gone = JsonFields::field<bool>(json, "gone").value_or(false);
  read.cap = JsonFields::field<std::string>(json, "cap").value_or("");
  auto theme = JsonFields::field<std::string>(json, "theme");
  if (theme && isTheme(*theme)) read.theme = std::move(*theme);
  return read;
}

}  // namespace StartPicture
