// The update folder and the records in it: staged.json (read), failed.json (written), the started marker.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "board/app_log.h"
#include "board/bundle.h"
#include "board/home.h"
#include "update/updater.h"

namespace Updater {
namespace {

constexpr size_t detailLimit = 200;

// Decodes one UTF-8 sequence at `at`; an invalid byte counts as one code point of its own (value -1).
long nextCodePoint(std::string_view text, size_t& at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 0 || at + length > text.size()) {
    at += 1;
    return -1;
  }
  long value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      at += 1;
      return -1;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return value;
}

// Code points that belong to the character before them: combining marks, joiners, variation selectors, emoji
// modifiers and tags. Not the whole of Unicode's segmentation rules, but it keeps accents, flags and joined
// emoji whole, which is what a cut of a sentence meets.
bool extendsPrevious(long cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05C7) ||
         (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || cp == 0x0670 ||
         (cp >= 0x06D6 && cp <= 0x06ED) || (cp >= 0x0900 && cp <= 0x0903) || (cp >= 0x093A && cp <= 0x094F) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200C || cp == 0x200D ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) ||
         (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool regionalIndicator(long cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

// The first `limit` characters of `text`, characters as a reader counts them rather than bytes.
std::string firstCharacters(std::string_view text, size_t limit) {
  size_t count = 0, at = 0, end = 0;
  long previous = -2;
  bool openFlag = false;  // a regional indicator waiting for its partner
  while (at < text.size()) {
    size_t start = at;
    long cp = nextCodePoint(text, at);
    bool joins = count > 0 && cp >= 0 &&
                 (extendsPrevious(cp) || previous == 0x200D || (previous == '\r' && cp == '\n') ||
                  (openFlag && regionalIndicator(cp)));
    if (!joins) {
      if (count == limit) return std::string(text.substr(0, start));
      ++count;
      openFlag = regionalIndicator(cp);
    } else if (regionalIndicator(cp)) {
      openFlag = false;
    }
    previous = cp;
    end = at;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Creates `dir` and its missing parents, each new folder with `mode`. Errors are left to the caller's next
// step.
void makeFolders(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `bytes` to a fresh file at `path` (an earlier file of that name is replaced, a link there is never
// followed). With `exactMode` its permissions are `mode` whatever the umask; otherwise the umask applies.
bool writeFresh(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exactMode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && (!exactMode || ::fchmod(fd, mode) == 0);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

std::optional<Staged> Staged::decode(std::string_view json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto version = value.find("version");
  auto dmg = value.find("dmg");
  if (version == value.end() || !version->is_string() || dmg == value.end() || !dmg->is_string()) {
    return std::nullopt;
  }
  return Staged{version->get<std::string>(), dmg->get<std::string>()};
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
  auto text = readWhole(*dir / "staged.json");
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
                           {"detail", firstCharacters(detail, detailLimit)}};
  auto dir = stateDir();
  if (!dir) return;
  std::string bytes;
  try {
    // nlohmann's object keeps its keys sorted; strict refuses text that is not UTF-8.
    bytes = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  makeFolders(*dir, 0700);
  auto temporary = *dir / ("failed.json.tmp." + std::to_string(::getpid()));
  if (!writeFresh(temporary, bytes, 0600, true)) return;
  if (::rename(temporary.c_str(), (*dir / "failed.json").c_str()) != 0) ::unlink(temporary.c_str());
}

void reportStarted() {
  auto dir = stateDir();
  if (!dir) return;
  auto marker = startedMarker();
  if (!marker) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // An empty file moved into place: an existing marker (or a link in its place) is replaced, never followed.
  auto temporary = *dir / (marker->filename().string() + ".tmp." + std::to_string(::getpid()));
  if (!writeFresh(temporary, "", 0666, false)) return;
  if (::rename(temporary.c_str(), marker->c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace Updater
