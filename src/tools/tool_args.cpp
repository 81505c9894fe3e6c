/*
 * Turns the loosely typed JSON arguments of a tool call into plain C++ values. The readers share
 * one lookup and test the JSON kind before they convert, so a wrong kind leads to the fallback
 * path and not to a type exception of the library. No state is kept between calls.
 */
#include "tools/tool_args.h"

#include <limits>

namespace nimbrel {

namespace {

// The pointer refers into `args` and is valid only as long as that value lives unchanged. A key
// holding JSON null is found too; the kind tests in the callers turn it away.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> required_text_arg(const nlohmann::json& args, std::string_view key,
                                                          std::string_view missing) {
  const auto* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(std::string(missing));
  return value->get<std::string>();
}

std::string text_arg(const nlohmann::json& args, std::string_view key, std::string_view fallback) {
  const auto* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::optional<std::string> optional_text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::int64_t integer_arg(const nlohmann::json& args, std::string_view key, std::int64_t fallback) {
  const auto* value = member(args, key);
  if (value == nullptr) return fallback;
  // The parser keeps integers written without fraction or exponent as
  // integers; 512.0 and 1e3 arrive as floating point.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  // The library stores a parsed integer without a minus sign as unsigned, so a plain 512 comes
  // through here.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // 9223372036854775808, one above the limit, takes the fallback instead of wrapping to a
    // negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return fallback;
}

std::int32_t coordinate_arg(const nlohmann::json& args, std::string_view key) {
  // Masking is done unsigned: 4294967297 gives 1, 4294967295 gives -1, and an absent key gives 0.
  const auto wide = static_cast<std::uint64_t>(integer_arg(args, key, 0));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide & 0xFFFFFFFFu));
}

std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key) {
  std::vector<std::string> out;
  const auto* value = member(args, key);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace nimbrel
