#pragma once
// Plugin activation: one run of the bundled CLI ("app-plugin activate --disable-others") at every launch,
// whose answer becomes one sentence for the app log. The CLI runs at a low CPU priority; nothing blocks while
// it runs, and the sentence arrives on the main loop. Touches no app state; never throws.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PluginActivation {

inline const std::array<std::string, 3> arguments = {"app-plugin", "activate", "--disable-others"};

struct Other {
  std::string key;
  std::optional<bool> disabled;
};

struct Result {
  std::optional<bool> ok;
  std::string state;
  std::optional<std::string> version;
  std::optional<std::string> reason;
  std::optional<std::vector<Other>> others;
};

// The whole output must be one JSON object that follows the field rules; anything else gives nothing.
std::optional<Result> decode(std::string_view output);
std::string summary(const std::optional<Result>& result);
// Runs the CLI (SIGTERM at `limitSeconds`) and calls `done` once, later, on the calling thread's main context
// with the sentence.
void run(std::function<void(std::string)> done, double limitSeconds = 120.0);

}  // namespace PluginActivation
