#pragma once
// Typed reading of a JSON object's members, for the answers that the app reads from the board page and the
// CLI. A member counts only with the wanted type: a string for std::string, true or false for bool. Pure;
// any thread; nothing throws.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace JsonFields {

template <typename T>
bool holds(const nlohmann::json& value) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool>, "a string or a bool member");
  if constexpr (std::is_same_v<T, bool>) {
    return value.is_boolean();
  } else {
    return value.is_string();
  }
}

// The member `key` of `object` when it is there with type T; nothing when it is missing or of another type.
template <typename T>
std::optional<T> field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !holds<T>(*it)) return std::nullopt;
  return it->template get<T>();
}

// A member that may be missing or null; present, it must have type T, and `out` gets it. False when it has
// another type.
template <typename T>
bool optionalField(const nlohmann::json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!holds<T>(*it)) return false;
  out = it->template get<T>();
  return true;
}

}  // namespace JsonFields
