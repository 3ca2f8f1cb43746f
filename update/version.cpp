#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "update/updater.h"

namespace Updater {
namespace {

// A piece is a number when it is an optional single sign and one or more ASCII digits, and fits in int64.
std::optional<int64_t> number(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view text = piece.front() == '+' ? digits : piece;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The numbers of a version text, when there are exactly three.
std::optional<std::array<int64_t, 3>> threeNumbers(std::string_view text) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find('.', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view piece = text.substr(start, stop - start);
    if (!piece.empty()) {
      if (auto value = number(piece)) numbers.push_back(*value);
    }
    start = stop + 1;
  }
  if (numbers.size() != 3) return std::nullopt;
  return std::array<int64_t, 3>{numbers[0], numbers[1], numbers[2]};
}

}  // namespace

bool plainVersion(std::string_view version) {
  bool plainCharacters = std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-' || c == '_';
  });
  return plainCharacters && threeNumbers(version).has_value();
}

bool newer(std::string_view candidate, std::string_view than) {
  auto a = threeNumbers(candidate);
  auto b = threeNumbers(than);
  if (!a || !b) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return false;
}

}  // namespace Updater
