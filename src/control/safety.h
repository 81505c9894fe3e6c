#pragma once
// The key and window rules of computer control: the parser for the text of
// the `key` screen tool, and the two describers that tell the action engine
// when a step is risky enough to ask the user first. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace nimbrel {

enum class KeyModifier : std::uint8_t { ctrl, alt, shift, win };

enum class NamedKey : std::uint8_t {
  enter, escape, tab, backspace, del, space, up, down, left, right, home, end, page_up, page_down
};

struct FunctionKey {
  std::uint8_t number = 1;  // 1 to 12
  bool operator==(const FunctionKey&) const = default;
};

// Modifiers are distinct, in the order of their first mention. Always holds
// a key or at least one modifier.
struct KeyCombo {
  using Key = std::variant<std::monostate, char32_t, NamedKey, FunctionKey>;
  std::vector<KeyModifier> modifiers;
  Key key;

  bool has(KeyModifier m) const;
  bool has_key() const { return !std::holds_alternative<std::monostate>(key); }
  bool operator==(const KeyCombo&) const = default;
};

// "ctrl+s", "alt + tab", "pagedown", "+". Failures are sentences for the model.
Result<KeyCombo> parse_key_combo(std::string_view text);

// `logo_key` names the key with the system's logo ("Windows", "Super").
std::optional<std::string> describe_risky_key(const KeyCombo& combo, std::string_view logo_key);
std::optional<std::string> describe_risky_window(std::string_view class_name, std::string_view title);

}  // namespace nimbrel
