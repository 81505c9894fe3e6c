#include "base/call_arguments.h"

#include <cstdint>
#include <limits>
#include <set>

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

// Whether `value` is among the non-empty list `allowed`; no list allows anything.
bool listed(const json* allowed, const json& value) {
  if (allowed == nullptr || !allowed->is_array() || allowed->empty()) return true;
  for (const json& choice : *allowed) {
    if (choice == value) return true;
  }
  return false;
}

// The sentence for a value of parameter `name` that its `schema` does not
// allow: the wrong type, a value off its list, or a list item off the items'
// list; nothing when it fits.
std::optional<std::string> value_fault(std::string_view tool, const std::string& name, const json* schema,
                                       const json& value) {
  const std::string* type = schema != nullptr ? find_text_member(*schema, "type") : nullptr;
  if (type != nullptr && !has_type(value, *type)) return fmt::format("{} needs {} {}", tool, type_words(*type), name);
  if (schema == nullptr) return std::nullopt;
  const json* allowed = find_member(*schema, "enum");
  if (!listed(allowed, value)) return fmt::format("{} needs {} to be {}", tool, name, choice_list(*allowed));
  const json* items = find_member(*schema, "items");
  const json* item_choices = items != nullptr ? find_member(*items, "enum") : nullptr;
  if (value.is_array() && item_choices != nullptr) {
    for (const json& item : value) {
      if (!listed(item_choices, item)) {
        return fmt::format("{} needs each of {} to be {}", tool, name, choice_list(*item_choices));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argument_fault(std::string_view tool, const json& parameters, const json& args) {
  const json* required = find_member(parameters, "required");
  const json* properties = find_member(parameters, "properties");
  std::set<std::string_view> checked;
  if (required != nullptr && required->is_array()) {
    for (const json& entry : *required) {
      if (!entry.is_string()) continue;
      const std::string& name = entry.get_ref<const std::string&>();
      checked.insert(name);
      const json* schema = properties != nullptr ? find_member(*properties, name) : nullptr;
      const json* value = find_member(args, name);
      if (value == nullptr) {
        const std::string* type = schema != nullptr ? find_text_member(*schema, "type") : nullptr;
        return fmt::format("{} needs {} {}", tool, type_words(type != nullptr ? *type : std::string_view()), name);
      }
      if (auto fault = value_fault(tool, name, schema, *value)) return fault;
    }
  }
  // An optional parameter may be left out (or sent as null), but one that is
  // given must fit too: a mode "apend" must not become the default overwrite.
  if (properties != nullptr && properties->is_object() && args.is_object()) {
    for (const auto& [name, schema] : properties->items()) {
      if (checked.contains(name)) continue;
      const json* value = find_member(args, name);
      if (value == nullptr || value->is_null()) continue;
      if (auto fault = value_fault(tool, name, &schema, *value)) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel
