/*
 * Turns a tool name and its JSON arguments into a typed ControlAction, or into an error message
 * saying what is wrong. parse_control_action picks one parser per tool, and the parsers share the
 * read_ helpers, stopping at the first bad argument. Coordinates, keys, text and the scroll
 * direction are required; counts, amounts, seconds and the mouse button fall back to defaults,
 * with numbers clamped into range. Nothing here carries out an action: the remaining functions
 * label a parsed step and wrap a text as an outcome.
 */
#include "control/actions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/json_member.h"
#include "base/text.h"

namespace nimbrel {

namespace {

using nlohmann::json;

// The error message in parse_type spells this number out, so change both together.
constexpr std::size_t kTypeMaxChars = 2000;
constexpr std::uint64_t kClickMax = 3;
constexpr std::uint64_t kScrollMax = 20;
constexpr std::int32_t kScrollDefault = 3;
constexpr double kWaitMin = 0.1;
constexpr double kWaitMax = 10;
constexpr double kWaitDefault = 1;

std::string missing(std::string_view key) { return fmt::format("`{}` is missing.", key); }

// Integers that fit are taken as they are; any other number is rounded
// (halves away from zero) and saturated.
Result<std::int64_t> read_coordinate(const json& args, std::string_view key) {
  const auto value = member_or_null(args, key);
  if (value.is_number_integer()) {
    // Unsigned values are handled first because the JSON library also reports them as integers,
    // and reading one above the signed maximum as signed would wrap to a negative coordinate.
    // 9223372036854775808 becomes the maximum instead.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double v = std::round(value.get<double>());
    // Converting NaN or an out-of-range double to an integer is undefined behaviour, so both are
    // dealt with before the cast: NaN becomes 0, and 2.5 passes through as 3.
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; everything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  return fail(fmt::format("`{}` must be a number.", key));
}

// A non-negative integer written without fraction, or none.
std::optional<std::uint64_t> read_count(const json& args, std::string_view key) {
  const auto value = member_or_null(args, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The JSON parser stores non-negative integers as unsigned, but a value built in code from a
  // signed int stays signed, so both forms are accepted. -1 and 2.0 give none, and the caller's
  // default applies.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A non-empty string, or none.
std::optional<std::string> read_text(const json& args, std::string_view key) {
  const auto value = member_or_null(args, key);
  // The type test must come first, since get_ref throws when the value is not a string.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Line breaks become line feeds: dropping every CR turns CR LF into LF and
// removes lone CRs.
std::string clean_typed_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

Result<ControlAction> parse_key(const json& args) {
  auto keys = read_text(args, "keys");
  if (!keys) return fail(missing("keys"));
  auto combo = parse_key_combo(*keys);
  if (!combo) return fail(combo.error());
  // The original spelling travels with the parsed combination because describe_control_step shows
  // it to the user.
  return ControlAction{ControlAction::Key{std::move(*combo), std::move(*keys)}};
}

Result<ControlAction> parse_move(const json& args) {
  auto x = read_coordinate(args, "x");
  if (!x) return fail(x.error());
  auto y = read_coordinate(args, "y");
  if (!y) return fail(y.error());
  return ControlAction{ControlAction::Move{*x, *y}};
}

Result<ControlAction> parse_drag(const json& args) {
  std::int64_t values[4] = {};
  const std::string_view keys[4] = {"from_x", "from_y", "to_x", "to_y"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = read_coordinate(args, keys[i]);
    if (!v) return fail(v.error());
    values[i] = *v;
  }
  // The order of `keys` above must match the field order of Drag, as the values are passed by
  // position.
  return ControlAction{ControlAction::Drag{values[0], values[1], values[2], values[3]}};
}

Result<ControlAction> parse_type(const json& args) {
  auto text = read_text(args, "text");
  if (!text) return fail(missing("text"));
  // The limit and the typing check see the text as sent; carriage returns are removed only
  // afterwards.
  if (count_chars(*text) > kTypeMaxChars) return fail("Type at most 2000 characters at a time.");
  // Typing follows the same rule here as in the agent's tools.
  if (auto typable = check_typed_text(*text); !typable) return fail(typable.error());
  return ControlAction{ControlAction::Type{clean_typed_text(*text)}};
}

Result<ControlAction> parse_wait(const json& args) {
  const auto value = member_or_null(args, "seconds");
  // Anything but a number waits the default 1 second. Numbers are clamped, so 0 becomes 0.1 and 60
  // becomes 10.
  double seconds = value.is_number() ? value.get<double>() : kWaitDefault;
  // Written so that NaN ends at the minimum.
  if (!(seconds >= kWaitMin)) seconds = kWaitMin;
  if (seconds > kWaitMax) seconds = kWaitMax;
  return ControlAction{ControlAction::Wait{seconds}};
}

Result<ControlAction> parse_click(const json& args) {
  auto x = read_coordinate(args, "x");
  if (!x) return fail(x.error());
  auto y = read_coordinate(args, "y");
  if (!y) return fail(y.error());
  MouseButton button = MouseButton::left;
  // A `button` that is not a string leaves the left button, but an unknown name is refused rather
  // than replaced by a left click.
  if (const auto value = member_or_null(args, "button"); value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "left") button = MouseButton::left;
    else if (name == "right") button = MouseButton::right;
    else if (name == "middle") button = MouseButton::middle;
    else return fail(fmt::format("There is no `{}` button.", name));
  }
  std::uint32_t count = 1;
  // A missing, invalid or zero count clicks once, and 7 becomes 3. The minimum is taken before
  // narrowing, so a huge count cannot wrap in 32 bits.
  if (const auto n = read_count(args, "count"); n && *n > 0) count = static_cast<std::uint32_t>(std::min(*n, kClickMax));
  return ControlAction{ControlAction::Click{*x, *y, count, button}};
}

Result<ControlAction> parse_scroll(const json& args) {
  std::int32_t amount = kScrollDefault;
  // Unlike a click count, zero and absent differ here: 0 scrolls 1, an absent or invalid amount
  // scrolls 3, and 50 becomes 20.
  if (const auto n = read_count(args, "amount")) amount = *n == 0 ? 1 : static_cast<std::int32_t>(std::min(*n, kScrollMax));
  const auto direction = member_or_null(args, "direction");
  // A direction that is not a string becomes the empty name, which matches no branch and ends in
  // the error below.
  const std::string name = direction.is_string() ? direction.get<std::string>() : std::string();
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  // The sign carries the direction: up and left are negative, down and right positive. "down" with
  // amount 5 gives vertical 5 and horizontal 0.
  if (name == "up") vertical = -amount;
  else if (name == "down") vertical = amount;
  else if (name == "left") horizontal = -amount;
  else if (name == "right") horizontal = amount;
  else return fail("`direction` must be up, down, left or right.");
  auto x = read_coordinate(args, "x");
  if (!x) return fail(x.error());
  auto y = read_coordinate(args, "y");
  if (!y) return fail(y.error());
  return ControlAction{ControlAction::Scroll{*x, *y, vertical, horizontal}};
}

// Joins several lambdas into one callable for std::visit, which picks the overload by the action's
// type. An action kind that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Names are compared exactly, case included, so "Click" is reported as an unknown tool.
Result<ControlAction> parse_control_action(std::string_view name, const json& args) {
  if (name == "key") return parse_key(args);
  if (name == "move") return parse_move(args);
  if (name == "drag") return parse_drag(args);
  if (name == "type") return parse_type(args);
  if (name == "wait") return parse_wait(args);
  if (name == "click") return parse_click(args);
  if (name == "scroll") return parse_scroll(args);
  return fail(fmt::format("There is no `{}` tool.", name));
}

std::string describe_control_step(const ControlAction& action) {
  // std::visit needs one return type from all branches, hence the explicit std::string on lambdas
  // that return a literal.
  return std::visit(
      Overloaded{
          [](const ControlAction::Click& c) -> std::string {
            // The button is tested before the count, so a double right click reads "Right-click".
            // Middle clicks follow the count like left ones, and a triple click reads "Click".
            if (c.button == MouseButton::right) return "Right-click";
            if (c.count == 2) return "Double-click";
            return "Click";
          },
          [](const ControlAction::Move&) -> std::string { return "Move the pointer"; },
          [](const ControlAction::Drag&) -> std::string { return "Drag"; },
          [](const ControlAction::Scroll&) -> std::string { return "Scroll"; },
          [](const ControlAction::Type& t) { return fmt::format("Type: {}", t.text); },
          [](const ControlAction::Key& k) { return fmt::format("Press {}", k.keys); },
          [](const ControlAction::Wait&) -> std::string { return "Wait"; },
      },
      action.kind);
}

// Copies `text` into the outcome's single item, so the caller's buffer need not outlive the call.
ActionOutcome text_outcome(std::string_view text) {
  return ActionOutcome{{OutcomeItem{OutcomeItem::Kind::text, std::string(text), {}}}, false};
}

}  // namespace nimbrel
