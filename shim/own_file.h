#pragma once
// Writing a file of the app's own at a place that the user may have filled otherwise (the terminal command,
// the launcher entry and its icon): the file is written only where nothing is, or where the file there is
// the app's own (it carries one of the rule's markers). A symbolic link, a special file or anybody else's
// file is never replaced. New text goes to a temporary file in the same folder and is renamed into place, so
// a reader never finds half a file. Nothing here throws or keeps state; any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OwnFile {

// The two results that leave the file in place; every other result is a sentence beginning "kept: " (the
// place holds something that is not ours) or "failed: " (it could not be written).
inline constexpr std::string_view written = "written";
inline constexpr std::string_view unchanged = "unchanged";

// Whether `result` is `written` or `unchanged`.
bool inPlace(std::string_view result);

struct Rule {
  // A file that carries one of these is the app's own.
  std::vector<std::string_view> markers;
  // A file larger than this is not ours (and is not read further).
  std::size_t readLimit = 0;
  // A file that is not UTF-8 text is not ours.
  bool textOnly = false;
  // The new file's permissions.
  int mode = 0644;
  // The failure sentence names the file before the reason.
  bool failureNamesFile = true;
  // Words after "<path> is a link" that say more of the link (" to …"); none when empty.
  std::function<std::string(const std::filesystem::path& link)> linkDetail;
  // A file of ours that must still stay: the "kept: " sentence, or nothing to go on and replace it.
  std::function<std::optional<std::string>(const std::string& existing)> keep;
};

// Puts `text` at `at` under `rule`: `written`, `unchanged`, or a "kept: " or "failed: " sentence.
std::string write(const std::filesystem::path& at, const std::string& text, const Rule& rule);

}  // namespace OwnFile
