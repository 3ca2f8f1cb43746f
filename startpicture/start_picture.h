#pragma once
// The start picture: a second web view showing the bundle's "start.html" over the board view while the board
// starts. Its timings, the remembered-theme key and the probe that reads the board page's own loading
// picture. The behaviour itself lives in StartPictureController (app/start_picture_controller.h). Pure; any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/main_queue.h"

namespace StartPicture {

// The bundle's resource folder + "start.html", computed at each call.
std::filesystem::path page();

// Shown for less than this, the start picture goes at once when the board is ready.
inline constexpr double showAfter = 0.4;
// Once shown, it stays until this long after the app opened.
inline constexpr double minTotal = 0.9;
// Polling the board page stops after this long.
inline constexpr double giveUp = 35.0;
inline constexpr double pollInterval = 0.1;

// The remembered theme ("light" or "dark") of the board page.
inline constexpr std::string_view themeKey = "Brell_oskStartTheme";

// Evaluated in the board view ten times a second: "wait" while the page loads, then a JSON object with the
// page's address (at), gone, cap and theme. Whether that page is the board's the app decides, not the page.
inline constexpr std::string_view probe =
    "(function () {\n"
    "  if (document.readyState === 'loading') return 'wait';\n"
    "  var p = document.getElementById('boot-picture'), c = p && p.querySelector('.bp-cap');\n"
    "  return JSON.stringify({ at: location.href, gone: !p, cap: c ? c.textContent : '', theme: "
    "document.documentElement.dataset.theme "
    "|| '' });\n"
    "})()";

// How long to keep the start picture once the board page is ready, measured from `openedAt`.
double remaining(platform::Clock::TimePoint openedAt, platform::Clock::TimePoint now);
double remaining(platform::Clock::TimePoint openedAt);  // now from the system clock

// Whether `theme` is one of the two theme names.
bool isTheme(std::string_view theme);

// One probe answer, read. Nothing for "wait", for what is not a JSON object, or for a value that is not a
// string.
struct ProbeAnswer {
  std::string at;  // the address of the page that answered; empty when absent or not a string
  bool gone = false;
  std::string cap;    // empty when absent or not a string
  std::string theme;  // "light", "dark" or empty
};
std::optional<ProbeAnswer> readProbeAnswer(std::string_view answer);

}  // namespace StartPicture
