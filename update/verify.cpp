// Verification of a staged update by the bundled CLI, and the confinement of the disk image it names.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "board/bundle.h"
#include "board/bundled_node.h"
#include "board/json_fields.h"
#include "platform/process.h"
#include "update/updater.h"

namespace Updater {
namespace {

// The answer is a few hundred bytes; a runaway CLI must not fill the app's memory at quit.
constexpr std::size_t kMaxAnswer = 1 << 20;

}  // namespace

std::optional<Verified> Verified::decode(std::string_view json) {
  // parse() takes surrounding white space and refuses any other text around the one value.
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto state = JsonFields::field<std::string>(value, "state");
  if (!state) return std::nullopt;
  Verified answer;
  answer.state = std::move(*state);
  for (auto [key, out] : {std::pair{"version", &answer.version},
                          {"dmg", &answer.dmg},
                          {"sha512", &answer.sha512},
                          {"reason", &answer.reason},
                          {"detail", &answer.detail}}) {
    if (!JsonFields::optionalField(value, key, *out)) return std::nullopt;
  }
  return answer;
}

std::optional<Verified> verifyWithCLI(std::chrono::milliseconds limit) {
  // The CLI resolves the same state folder as the app: it gets the app's environment.
  auto options = BundledNode::cli({"app-update", "verify", "--current", Bundle_::version()});

  // At quit the app waits for this answer: blocking is the point. Past the limit the CLI gets SIGTERM and is
  // left to end on its own.
  platform::RunLimits limits;
  limits.limit = limit;
  limits.maxOutput = kMaxAnswer;
  auto result = platform::runForOutputBlocking(options, limits);
  if (result.outcome != platform::RunResult::Outcome::Finished || result.truncated) return std::nullopt;
  // The exit status does not matter: an answer that decodes is used.
  return Verified::decode(result.output);
}

std::optional<std::string> realPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool confined(const std::string& path) {
  // The helper reads folder and file names through `dirname` and `basename`, which drop a trailing newline:
  // such a path would pass here and be refused there. No staged path holds a control character.
  if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  auto dir = stateDir();
  if (!dir) return false;
  auto staging = realPath((*dir / "staging").string());
  if (!staging) return false;
  auto resolved = realPath(path);
  if (!resolved) return false;
  // Only a path already in canonical form passes: no link on the way or at its end, no "." or "..".
  if (*resolved != path) return false;
  std::string prefix = *staging + "/";
  if (resolved->compare(0, prefix.size(), prefix) != 0) return false;
  // In a folder of its own below the staging folder, as the CLI stages it.
  if (resolved->find('/', prefix.size()) == std::string::npos) return false;
  return resolved->ends_with(artifactSuffix);
}

}  // namespace Updater
