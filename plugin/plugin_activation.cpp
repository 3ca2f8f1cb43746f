/*
 * Turns one run of the bundled CLI into a sentence for the log. run() sets up the child and its
 * limits and hands platform::runForOutput a callback; there decode() checks the JSON strictly and
 * summary() words it, while a failed launch or a timeout gets its sentence directly. No state is
 * kept between runs.
 */
#include "plugin/plugin_activation.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>

#include "board/bundle.h"
#include "board/bundled_node.h"
#include "board/json_fields.h"
#include "platform/process.h"

namespace PluginActivation {
namespace {

constexpr const char* kNoAnswer = "not active: the bundled CLI did not answer";
constexpr const char* kNotActive = "not active: ";
constexpr int kLaunchJobNiceness = 10;
constexpr auto kKillAfter = std::chrono::seconds(3);
// The answer is a few hundred bytes; this leaves room for many plugins and stops a runaway one.
constexpr std::size_t kMaxAnswer = 4 << 20;

using Json = nlohmann::json;

std::string joined(const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) {
    if (!text.empty()) text += ", ";
    text += key;
  }
  return text;
}

}  // namespace

std::optional<Result> decode(std::string_view output) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, and the next
  // line turns that into no result.
  Json root = Json::parse(output.begin(), output.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;

  Result result;
  // The state is the one required field, because summary() falls back on it when there is no
  // reason.
  auto state = JsonFields::field<std::string>(root, "state");
  if (!state || !JsonFields::optionalField(root, "ok", result.ok) ||
      !JsonFields::optionalField(root, "version", result.version) ||
      !JsonFields::optionalField(root, "reason", result.reason)) {
    return std::nullopt;
  }
  result.state = std::move(*state);
  auto others = root.find("others");
  // A missing or null list leaves `others` unset and is accepted; a value of another kind, or a
  // single bad element, rejects the whole answer.
  if (others != root.end() && !others->is_null()) {
    if (!others->is_array()) return std::nullopt;
    std::vector<Other> list;
    for (const auto& element : *others) {
      if (!element.is_object()) return std::nullopt;
      Other other;
      auto key = JsonFields::field<std::string>(element, "key");
      if (!key || !JsonFields::optionalField(element, "disabled", other.disabled)) return std::nullopt;
      other.key = std::move(*key);
      list.push_back(std::move(other));
    }
    result.others = std::move(list);
  }
  return result;
}

std::string summary(const std::optional<Result>& result) {
  if (!result) return kNoAnswer;
  std::string sentence;
  // A missing `ok` counts as not active. With ok true, version "1.2" and state "enabled" the
  // sentence is "active 1.2 (enabled)"; without a version it shows "?".
  if (result->ok.value_or(false)) {
    sentence = "active " + result->version.value_or("?") + " (" + result->state + ")";
  } else {
    sentence = kNotActive + result->reason.value_or(result->state);
  }
  std::vector<std::string> turnedOff, registered;
  if (result->others) {
    // An entry that does not say it was disabled is listed as still registered.
    for (const auto& other : *result->others) {
      (other.disabled.value_or(false) ? turnedOff : registered).push_back(other.key);
    }
  }
  if (!turnedOff.empty()) sentence += "; turned off " + joined(turnedOff);
  if (!registered.empty()) sentence += "; also registered " + joined(registered);
  return sentence;
}

void run(std::function<void(std::string)> done, double limitSeconds) {
  auto options = BundledNode::cli(std::vector<std::string>(arguments.begin(), arguments.end()));
  // Relies on BundledNode::cli having filled in the environment, since the optional is
  // dereferenced untested.
  options.environment->set("BRELL_OSK_APP", "1");
  // A launch job: it must not take the CPU from the board server and the window while they start.
  options.niceness = kLaunchJobNiceness;
  // Nobody reads its answer once the app has gone, so it goes with the app (started on a thread that lives as
  // long as the app).
  options.parentDeathSignal = SIGTERM;

  platform::RunLimits limits;
  // Fractions of a second survive down to the millisecond: 2.5 becomes 2500 ms.
  limits.limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(limitSeconds));
  limits.killAfter = kKillAfter;
  limits.maxOutput = kMaxAnswer;
  // The callback owns `done` and a copy of the limit because it runs after this function has
  // returned.
  platform::runForOutput(options, limits, [done = std::move(done), limitSeconds](platform::RunResult result) {
    using Outcome = platform::RunResult::Outcome;
    switch (result.outcome) {
      case Outcome::LaunchFailed:
        return done(kNotActive + result.error.message());
      case Outcome::TimedOut:
        // Rounded to whole seconds for the text only, so the default reads "120 s".
        return done(std::string(kNotActive) + "the activation took longer than " +
                    std::to_string(std::llround(limitSeconds)) + " s");
      // The exit status is not consulted: the printed JSON alone decides the sentence.
      case Outcome::Finished:
        // A cut answer is no answer.
        return done(summary(result.truncated ? std::nullopt : decode(result.output)));
    }
  });
}

}  // namespace PluginActivation
