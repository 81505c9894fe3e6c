#include "base/call_arguments.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/json_member.h"

namespace nimbrel {

namespace {

using nlohmann::json;

bool is_integer(const json& value) {
  if (!value.is_number_integer()) return false;
  if (!value.is_number_unsigned()) return true;
  return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Whether `value` is of the schema type `type`; a type this check does not
// know holds anything.
bool has_type(const json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return is_integer(value);
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return true;
}

std::string_view type_words(std::string_view type) {
  if (type == "string") return "a string";
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "boolean") return "a boolean";
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  return "a value for";
}

// "up, down, left or right"
std::string choice_list(const json& allowed) {
  std::string out;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += i + 1 == allowed.size() ? " or " : ", ";
    out += allowed[i].is_string() ? allowed[i].get<std::string>() : allowed[i].dump();
  }
  return out;
}

}  // namespace

std::optional<std::string> argument_fault(std::string_view tool, const json& parameters, const json& args) {
  const json* required = find_member(parameters, "required");
  if (required == nullptr || !required->is_array()) return std::nullopt;
  const json* properties = find_member(parameters, "properties");
  for (const json& entry : *required) {
    if (!entry.is_string()) continue;
    const std::string& name = entry.get_ref<const std::string&>();
    const json* schema = properties != nullptr ? find_member(*properties, name) : nullptr;
    const std::string* type = schema != nullptr ? find_text_member(*schema, "type") : nullptr;
    const json* value = find_member(args, name);
    if (value == nullptr || (type != nullptr && !has_type(*value, *type))) {
      return fmt::format("{} needs {} {}", tool, type_words(type != nullptr ? *type : std::string_view()), name);
    }
    const json* allowed = schema != nullptr ? find_member(*schema, "enum") : nullptr;
    if (allowed != nullptr && allowed->is_array() && !allowed->empty()) {
      bool listed = false;
      for (const json& choice : *allowed) listed = listed || choice == *value;
      if (!listed) return fmt::format("{} needs {} to be {}", tool, name, choice_list(*allowed));
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
