#pragma once
// One screen-tool call as a validated action. `parse_control_action` reads
// the tool's JSON arguments into a `ControlAction` (coordinates still in
// pixels of the model's last screenshot), `describe_control_step` gives the
// caption the control bar shows while it runs, and `text_outcome` is the
// plain text answer to the model. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "control/outcome.h"
#include "control/safety.h"
#include "platform/desktop.h"

namespace nimbrel {

struct ControlAction {
  struct Click {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t count = 1;  // 1 to 3
    MouseButton button = MouseButton::left;
    bool operator==(const Click&) const = default;
  };
  struct Move {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Move&) const = default;
  };
  struct Drag {
    std::int64_t from_x = 0;
    std::int64_t from_y = 0;
    std::int64_t to_x = 0;
    std::int64_t to_y = 0;
    bool operator==(const Drag&) const = default;
  };
  // Wheel notches, positive down and right; one of the two is zero.
  struct Scroll {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    bool operator==(const Scroll&) const = default;
  };
  // Line breaks are line feeds; no CR remains. A text with a NUL is refused.
  struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
  };
  struct Key {
    KeyCombo combo;
    std::string keys;  // as the model wrote them
    bool operator==(const Key&) const = default;
  };
  struct Wait {
    double seconds = 1;  // 0.1 to 10
    bool operator==(const Wait&) const = default;
  };

  std::variant<Click, Move, Drag, Scroll, Type, Key, Wait> kind;
  bool operator==(const ControlAction&) const = default;
};

// The action a tool call asks for, or the sentence that tells the model what
// is wrong with it. Reads only the tool's own arguments; the first failing
// check decides.
Result<ControlAction> parse_control_action(std::string_view name, const nlohmann::json& args);

// "Click", "Type: hello", "Press ctrl+s", ...
std::string describe_control_step(const ControlAction& action);

// One text item; not an error.
ActionOutcome text_outcome(std::string_view text);

}  // namespace nimbrel
