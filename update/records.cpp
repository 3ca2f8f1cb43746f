// The update folder and the records in it: staged.json (read; deleted after a refusal), failed.json
// (written), the started marker.

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "board/app_log.h"
#include "board/bundle.h"
#include "board/home.h"
#include "board/json_fields.h"
#include "platform/files.h"
#include "platform/text.h"
#include "update/updater.h"

namespace Updater {
namespace {

constexpr size_t detailLimit = 200;

// The records are a few hundred bytes; a larger file (or /dev/zero behind a link) is not one of them.
constexpr size_t recordLimit = 16 * 1024;

}  // namespace

std::optional<Staged> Staged::decode(std::string_view json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto version = JsonFields::field<std::string>(value, "version");
  auto dmg = JsonFields::field<std::string>(value, "dmg");
  if (!version || !dmg) return std::nullopt;
  return Staged{std::move(*version), std::move(*dmg)};
}

std::optional<std::filesystem::path> stateDir() {
  const char* fromEnv = std::getenv("BRELL_OSK_HOME");
  std::string home = fromEnv ? fromEnv : "";
  if (home.empty()) return Home::url() / ".brell_osk" / "app-update";
  if (home.front() != '/' || home.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path normal = std::filesystem::path(home).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // "/a/b/" → "/a/b"
  return normal / "app-update";
}

std::optional<std::filesystem::path> startedMarker() {
  auto dir = stateDir();
  if (!dir) return std::nullopt;
  return *dir / ("started-" + Bundle_::version());
}

std::optional<Staged> staged() {
  auto dir = stateDir();
  if (!dir) return std::nullopt;
  auto text = platform::readRegularFile(*dir / "staged.json", recordLimit);
  if (!text) return std::nullopt;
  auto record = Staged::decode(*text);
  if (!record) return std::nullopt;
  if (!newer(record->version, Bundle_::version())) return std::nullopt;
  std::error_code ec;
  if (record->dmg.empty() || !std::filesystem::exists(record->dmg, ec)) return std::nullopt;
  return record;
}

void recordFailure(const std::string& version, const std::string& reason, const std::string& detail) {
  nlohmann::json record = {{"version", version},
                           {"reason", reason},
                           {"failedAt", isoTimestamp()},
                           {"detail", platform::firstCharacters(detail, detailLimit)}};
  auto dir = stateDir();
  if (!dir) return;
  std::string bytes;
  try {
    // nlohmann's object keeps its keys sorted; strict refuses text that is not UTF-8.
    bytes = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  platform::makeFolders(*dir, 0700);
  platform::replaceFile(*dir / "failed.json", bytes, 0600);
}

void recordRefusal(const std::string& stagedVersion, const std::string& reason,
                   const std::optional<std::string>& detail) {
  bool verdict = releaseVerdicts.count(reason) > 0;
  if (!verdict && !stagedSetRepairs.count(reason)) return;
  if (verdict) recordFailure(stagedVersion, reason, detail.value_or("the CLI refused the staged update"));
  auto dir = stateDir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove(*dir / "staged.json", ignored);
}

void reportStarted() {
  auto dir = stateDir();
  if (!dir) return;
  auto marker = startedMarker();
  if (!marker) return;
  platform::makeFolders(*dir, 0700);
  // An empty file moved into place: an existing marker (or a link in its place) is replaced, never followed.
  platform::replaceFile(*marker, "", 0666);
}

}  // namespace Updater
