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

}  // namespace nimbrel
