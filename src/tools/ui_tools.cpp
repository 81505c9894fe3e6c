/*
 * Carries out the pointer and keyboard tools by sending synthetic input to the desktop. A tool
 * reads its arguments, lets the focus settle where it needs to, sends its input through an
 * InputSimulator made for that one call and answers with a JSON object echoing the request. The
 * first input step that fails ends the tool. The simulator carries the state of a call: the
 * primary display's origin, read once at construction, and the keys still held, which its
 * destructor releases on early returns as well. The drag, which sleeps between its moves, is
 * handed to the blocking pool.
 */
#include "tools/ui_tools.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/keys.h"
#include "tools/focus_window_tool.h"

namespace nimbrel {

using nlohmann::json;

namespace {

// The kind is compared too, so a key code and a character with the same number stay different
// keys.
bool same_key(const Key& a, const Key& b) {
  return a.kind == b.kind && a.code == b.code && a.character == b.character;
}

// The first monitor marked primary wins; when none is marked, the default point serves as the
// origin.
ScreenPoint primary_origin(Desktop& desktop) {
  for (const auto& monitor : desktop.monitors()) {
    if (monitor.primary) return ScreenPoint{static_cast<double>(monitor.bounds.x), static_cast<double>(monitor.bounds.y)};
  }
  return ScreenPoint{};
}

std::int32_t low_32_bits(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu));
}

// Negated as unsigned because the negative of the smallest 32-bit value does not fit a signed one;
// that value comes back unchanged.
std::int32_t wrapping_negate(std::int32_t value) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

// Truncation toward zero; values beyond the 32-bit range give the nearest
// limit and NaN gives 0.
std::int32_t saturating_int(float value) {
  // NaN has to be caught first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // The bound is 2 to the power 31, which a float holds exactly; the largest 32-bit integer itself
  // has no exact float.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// One coordinate of the drag's `step`th point, in single precision.
std::int32_t drag_coordinate(std::int32_t from, std::int32_t to, int step) {
  // From 100 to 400 at step 15, t is 0.5 and the delta 300, so the point is 100 + 150 = 250. At
  // the last step t is exactly 1.
  const float t = static_cast<float>(step) / static_cast<float>(kDragSteps);
  // Subtracted as unsigned, so ends that lie very far apart wrap instead of overflowing a signed
  // integer.
  const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from));
  // Stored apart so the product is rounded before the sum: a fused
  // multiply-add would land some points one pixel off.
  volatile float scaled = t * static_cast<float>(delta);
  return saturating_int(scaled + static_cast<float>(from));
}

// Expects text already in lower case. Finding nothing is no error: key_for_text then goes on to
// the text's first character.
std::optional<std::uint16_t> named_key(std::string_view lowered) {
  struct Named {
    std::string_view name;
    std::uint16_t code;
  };
  static constexpr Named kNamed[] = {
      {"up", vk::kUp},         {"down", vk::kDown},       {"left", vk::kLeft},     {"right", vk::kRight},
      {"esc", vk::kEscape},    {"escape", vk::kEscape},   {"tab", vk::kTab},       {"enter", vk::kReturn},
      {"return", vk::kReturn}, {"space", vk::kSpace},     {"delete", vk::kDelete}, {"backspace", vk::kBack},
  };
  for (const auto& named : kNamed) {
    if (named.name == lowered) return named.code;
  }
  return std::nullopt;
}

// Modifier names are compared exactly: "Ctrl" is no modifier.
std::optional<std::uint16_t> modifier_key(std::string_view name) {
  if (name == "ctrl" || name == "control") return vk::kControl;
  if (name == "alt") return vk::kMenu;
  if (name == "shift") return vk::kShift;
  if (name == "win" || name == "meta" || name == "super") return vk::kLWin;
  return std::nullopt;
}

// The first scalar value of valid UTF-8 text.
char32_t first_scalar(std::string_view text) {
  // The text must not be empty, since its first byte is read unchecked; key_for_text handles the
  // empty text before calling.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return lead;
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
  // For the bytes E2 82 AC the length is 3 and the mask 0x0F, so the value grows from 0x2 to 0x82
  // to 0x20AC, the euro sign.
  char32_t scalar = lead & (0x7F >> length);
  for (int i = 1; i < length && static_cast<std::size_t>(i) < text.size(); ++i) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) & 0x3F);
  }
  return scalar;
}

// Call it only with a result that holds an error.
ToolAnswer failed(const Result<void>& result) { return std::unexpected(result.error()); }

}  // namespace

// ---- InputSimulator ---------------------------------------------------------

InputSimulator::InputSimulator(Desktop& desktop) : desktop_(desktop), origin_(primary_origin(desktop)) {}

// Releases what is still down in the order pressed. The outcome is dropped because a destructor
// has no way to report it.
InputSimulator::~InputSimulator() {
  for (const auto& key : held_) (void)desktop_.send_key(key, Press::up);
}

Result<void> InputSimulator::key(Key key, Press press) {
  if (auto sent = desktop_.send_key(key, press); !sent) return sent;
  // Only keys the desktop took count as held; a failed release is tried
  // again when the simulator is discarded.
  if (press == Press::down) held_.push_back(key);
  // Drops every matching entry, so a key pressed down twice is forgotten after one successful
  // release. A click changes nothing in the list.
  if (press == Press::up) std::erase_if(held_, [&](const Key& held) { return same_key(held, key); });
  return {};
}

Result<void> InputSimulator::text(std::string_view text) {
  // The check covers the whole text before any of it is sent, so refused text is not typed in
  // part.
  if (auto typable = check_typed_text(text); !typable) return typable;
  if (text.empty()) return {};
  return desktop_.send_text(text);
}

Result<void> InputSimulator::move_to(std::int32_t x, std::int32_t y) {
  // Shifts from primary-display pixels to desktop coordinates: with the origin at (1920, 0), x =
  // 10 becomes 1930.
  return desktop_.move_pointer(ScreenPoint{origin_.x + x, origin_.y + y});
}

Result<void> InputSimulator::button(MouseButton button, Press press) { return desktop_.send_button(button, press); }

Result<void> InputSimulator::scroll(ScrollAxis axis, std::int32_t notches) { return desktop_.scroll(axis, notches); }

// ---- blocking work ----------------------------------------------------------

std::string blocking_failure_text(std::exception_ptr failure) {
  try {
    // Rethrowing is how the exception behind the pointer can be examined. A null pointer and an
    // exception not derived from std::exception both end at the general text below.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
  }
  return "task failed: unknown error";
}

// ---- helpers ----------------------------------------------------------------

MouseButton mouse_button_named(std::string_view name) {
  if (name == "right") return MouseButton::right;
  if (name == "middle") return MouseButton::middle;
  return MouseButton::left;
}

Key key_for_text(std::string_view text) {
  // Comes before the name lookup and keeps the case, so "A" stays a capital. A lone byte from 0x80
  // up is not valid UTF-8 and becomes the replacement character.
  if (text.size() == 1) {
    const auto byte = static_cast<unsigned char>(text[0]);
    return Key::of_char(byte < 0x80 ? char32_t{byte} : char32_t{0xFFFD});
  }
  const std::string valid = utf8_lossy(text);
  // The lower-cased copy serves only the lookup, so "Enter" finds its key while other text keeps
  // its case for first_scalar.
  if (const auto named = named_key(to_lower(valid))) return Key::vk(*named);
  if (valid.empty()) return Key::of_char(U' ');
  return Key::of_char(first_scalar(valid));
}

Result<void> press_key_chord(Desktop& desktop, const std::vector<std::string>& modifiers, std::string_view key) {
  // Owns the held modifiers: when a later step fails and returns early, its destructor lets them
  // go.
  InputSimulator input(desktop);
  for (const auto& name : modifiers) {
    // An unrecognised name is skipped here and in the release loop alike, so presses and releases
    // still match.
    if (const auto code = modifier_key(name)) {
      if (auto down = input.key(Key::vk(*code), Press::down); !down) return down;
    }
  }
  if (auto clicked = input.key(key_for_text(key), Press::click); !clicked) return clicked;
  // Released in the order given, not in reverse.
  for (const auto& name : modifiers) {
    if (const auto code = modifier_key(name)) {
      if (auto up = input.key(Key::vk(*code), Press::up); !up) return up;
    }
  }
  return {};
}

// ---- the tools --------------------------------------------------------------

ToolAnswer click_at_tool(ToolEnv& env, const json& args) {
  const std::int32_t x = coordinate_arg(args, "x");
  const std::int32_t y = coordinate_arg(args, "y");
  const std::string button = text_arg(args, "button", "left");

  bring_window_to_front(env.desktop);
  env.clock.sleep_for(kInputSettle);

  // Made after the wait, so the primary display's origin is read just before it is used.
  InputSimulator input(env.desktop);
  if (auto moved = input.move_to(x, y); !moved) return failed(moved);
  if (auto clicked = input.button(mouse_button_named(button), Press::click); !clicked) return failed(clicked);

  json clicked = json::object();
  // Echoes the text as given, even when it named no known button and the left one was clicked.
  clicked["button"] = button;
  clicked["x"] = x;
  clicked["y"] = y;
  json answer = json::object();
  answer["clicked"] = std::move(clicked);
  return answer;
}

ToolAnswer drag_mouse_tool(ToolEnv& env, const json& args) {
  const std::int32_t from_x = coordinate_arg(args, "from_x");
  const std::int32_t from_y = coordinate_arg(args, "from_y");
  const std::int32_t to_x = coordinate_arg(args, "to_x");
  const std::int32_t to_y = coordinate_arg(args, "to_y");
  const std::string button = text_arg(args, "button", "left");

  env.clock.sleep_for(kInputSettle);

  Desktop& desktop = env.desktop;
  Clock& clock = env.clock;
  const MouseButton which = mouse_button_named(button);
  // Capturing by reference works because run_blocking_step waits for the work to end before these
  // locals go away. The pauses alone take 80 + 30 * 20 = 680 ms.
  auto drag = run_blocking_step(env.runtime, [&]() -> Result<void> {
    InputSimulator input(desktop);
    if (auto moved = input.move_to(from_x, from_y); !moved) return moved;
    clock.sleep_for(kDragGrip);
    if (auto down = input.button(which, Press::down); !down) return down;
    // Starts at 1 because the pointer already stands on the start point.
    for (int step = 1; step <= kDragSteps; ++step) {
      const auto x = drag_coordinate(from_x, to_x, step);
      const auto y = drag_coordinate(from_y, to_y, step);
      if (auto moved = input.move_to(x, y); !moved) {
        // A button left down would turn the user's next pointer movement
        // into a drag; the release is tried, and the move's failure stands.
        (void)input.button(which, Press::up);
        return moved;
      }
      clock.sleep_for(kDragStep);
    }
    return input.button(which, Press::up);
  });
  // Two layers of failure: the outer one means the work threw, the inner one that an input step
  // was refused.
  if (!drag) return std::unexpected(drag.error());
  if (!*drag) return failed(*drag);

  auto point = [](std::int32_t x, std::int32_t y) {
    json p = json::object();
    p["x"] = x;
    p["y"] = y;
    return p;
  };
  json dragged = json::object();
  dragged["from"] = point(from_x, from_y);
  dragged["to"] = point(to_x, to_y);
  json answer = json::object();
  answer["dragged"] = std::move(dragged);
  return answer;
}

ToolAnswer type_text_tool(ToolEnv& env, const json& args) {
  const std::string text = text_arg(args, "text", "");

  bring_window_to_front(env.desktop);
  env.clock.sleep_for(kInputSettle);

  InputSimulator input(env.desktop);
  if (auto typed = input.text(text); !typed) return failed(typed);

  json answer = json::object();
  // Counts UTF-8 bytes, not characters: "é" counts as 2.
  answer["typed"] = text.size();
  return answer;
}

ToolAnswer press_key_tool(ToolEnv& env, const json& args) {
  const std::string key = text_arg(args, "key", "");
  const std::vector<std::string> modifiers = text_list_arg(args, "modifiers");

  bring_window_to_front(env.desktop);
  env.clock.sleep_for(kInputSettle);

  if (auto pressed = press_key_chord(env.desktop, modifiers, key); !pressed) return failed(pressed);

  json answer = json::object();
  // Lists the string elements as given, names that match no modifier included.
  answer["modifiers"] = modifiers;
  answer["pressed"] = key;
  return answer;
}

ToolAnswer scroll_tool(ToolEnv& env, const json& args) {
  const std::string direction = text_arg(args, "direction", "down");
  const std::int32_t amount = low_32_bits(integer_arg(args, "amount", 3));

  InputSimulator input(env.desktop);
  ScrollAxis axis = ScrollAxis::vertical;
  // Down is the default, also for an unknown direction. An amount of 3 gives -3 for down and left
  // and 3 for up and right; a negative amount reverses the direction.
  std::int32_t notches = wrapping_negate(amount);  // toward the user
  if (direction == "up") {
    notches = amount;
  } else if (direction == "left") {
    axis = ScrollAxis::horizontal;
  } else if (direction == "right") {
    axis = ScrollAxis::horizontal;
    notches = amount;
  }
  if (auto scrolled = input.scroll(axis, notches); !scrolled) return failed(scrolled);

  json answer = json::object();
  // Reports the amount as read, without the sign change made for the direction.
  answer["amount"] = amount;
  answer["scrolled"] = direction;
  return answer;
}

}  // namespace nimbrel
