#pragma once
// Lenient access to a member of a JSON value that came from outside.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

// The member `key` of `value`, or null when `value` is no object or lacks it.
inline nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nlohmann::json(nullptr) : *it;
}

// The member `key` of `object`, or nothing when `object` is no object or lacks it.
inline const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text of the member `key`, or nothing when it is missing or no string.
inline const std::string* find_text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace nimbrel
