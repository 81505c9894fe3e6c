/*
 * Checks how a tool call becomes a control action and how actions and replies are put into words.
 * parse_control_action takes a tool name and JSON arguments and gives either an action or the
 * message for the refusal. describe_control_step turns such an action into a short caption, and
 * text_outcome with action_outcome_json forms the reply. The tests compare whole values and exact
 * texts, so a changed default, limit or wording shows up here. They share no state and can run in
 * any order.
 */
#include "control/actions.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;
using A = ControlAction;

// Builds the expected action from the parsed combination and the text as written. The parse result
// is dereferenced unchecked, so pass only combinations that parse.
ControlAction key_action(std::string keys) { return A{A::Key{*parse_key_combo(keys), keys}}; }

// Counts pieces, not bytes: "é" takes two bytes in UTF-8, so 2000 of them make 4000 bytes. That is
// how the table shows that the typing limit counts characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The arguments are kept as JSON text so that number forms such as 1e2, or integers beyond 64
// bits, pass through the real JSON parser. The expected value is either an action or a failure
// with its exact message.
struct ParseCase {
  std::string name;
  std::string args;  // JSON text
  Result<ControlAction> expected;
};

// Out-of-range numbers are mostly pulled into range rather than refused: a count of 5 becomes 3,
// an amount of 50 becomes 20, and 60 seconds become 10. A value of the wrong type in these
// optional fields falls back to the default, so "5" seconds waits 1. A negative amount gives the
// default of 3, whereas 0 is raised to 1.
TEST(ParseControlAction, ReadsEachToolWithItsDefaultsAndChecks) {
  // Scroll actions carry a signed vertical amount, then a signed horizontal one; up and left are
  // negative. In typed text a CR LF pair becomes one LF and a lone CR is dropped, so "a\r\nb\rc"
  // arrives as "a\nbc".
  const ParseCase cases[] = {
      // click: count and button
      {"click", R"({"x": 10, "y": 20})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": 0})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": 2})", A{A::Click{10, 20, 2, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": 5})", A{A::Click{10, 20, 3, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": 2.5})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": "2"})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "count": -2})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "button": "right"})", A{A::Click{10, 20, 1, MouseButton::right}}},
      {"click", R"({"x": 10, "y": 20, "button": "middle"})", A{A::Click{10, 20, 1, MouseButton::middle}}},
      {"click", R"({"x": 10, "y": 20, "button": 1})", A{A::Click{10, 20, 1, MouseButton::left}}},
      {"click", R"({"x": 10, "y": 20, "button": "Left"})", fail("There is no `Left` button.")},
      // coordinates: integers as they are, other numbers rounded half away from zero and saturated
      {"move", R"({"x": 100.5, "y": -0.5})", A{A::Move{101, -1}}},
      {"move", R"({"x": 1e2, "y": -2.5})", A{A::Move{100, -3}}},
      {"move", R"({"x": 9223372036854775807, "y": -9223372036854775808})",
       A{A::Move{INT64_MAX, INT64_MIN}}},
      {"move", R"({"x": 9223372036854775808, "y": -1e300})", A{A::Move{INT64_MAX, INT64_MIN}}},
      {"move", R"({"x": "100", "y": 1})", fail("`x` must be a number.")},
      {"move", R"({"x": 1})", fail("`y` must be a number.")},
      {"move", R"({"x": null, "y": 1})", fail("`x` must be a number.")},
      {"move", "null", fail("`x` must be a number.")},
      // a bad coordinate is reported before a bad button
      {"click", R"({"y": 1, "button": "Left"})", fail("`x` must be a number.")},
      {"drag", R"({"from_x": 1, "from_y": 2, "to_x": 3, "to_y": 4})", A{A::Drag{1, 2, 3, 4}}},
      {"drag", R"({"from_x": 1, "from_y": 2, "to_x": 3})", fail("`to_y` must be a number.")},
      // scroll: amount, then direction, then the point
      {"scroll", R"({"x": 5, "y": 6, "direction": "down"})", A{A::Scroll{5, 6, 3, 0}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "up", "amount": 0})", A{A::Scroll{5, 6, -1, 0}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "down", "amount": 50})", A{A::Scroll{5, 6, 20, 0}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "down", "amount": -3})", A{A::Scroll{5, 6, 3, 0}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "down", "amount": 2.5})", A{A::Scroll{5, 6, 3, 0}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "left", "amount": 3})", A{A::Scroll{5, 6, 0, -3}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "right", "amount": 7})", A{A::Scroll{5, 6, 0, 7}}},
      {"scroll", R"({"x": 5, "y": 6, "direction": "UP"})", fail("`direction` must be up, down, left or right.")},
      {"scroll", R"({})", fail("`direction` must be up, down, left or right.")},
      {"scroll", R"({"direction": "up"})", fail("`x` must be a number.")},
      // wait
      {"wait", R"({"seconds": 0})", A{A::Wait{0.1}}},
      {"wait", R"({"seconds": 60})", A{A::Wait{10}}},
      {"wait", R"({"seconds": 2.5})", A{A::Wait{2.5}}},
      {"wait", R"({"seconds": "5"})", A{A::Wait{1}}},
      {"wait", R"({})", A{A::Wait{1}}},
      // type
      {"type", "{\"text\": \"a\\r\\nb\\rc\"}", A{A::Type{"a\nbc"}}},
      // The same refusal as the agent's typing tool gives.
      {"type", "{\"text\": \"x\\u0000y\"}",
       fail("you tried to simulate invalid input: (the text contained a null byte)")},
      {"type", json{{"text", repeat("é", 2000)}}.dump(), A{A::Type{repeat("é", 2000)}}},
      {"type", json{{"text", repeat("é", 2001)}}.dump(), fail("Type at most 2000 characters at a time.")},
      {"type", R"({"text": ""})", fail("`text` is missing.")},
      {"type", R"({"text": 5})", fail("`text` is missing.")},
      // key
      {"key", R"({"keys": "ctrl+s"})", key_action("ctrl+s")},
      {"key", R"({"keys": "CTRL+Shift+T"})", key_action("CTRL+Shift+T")},
      {"key", R"({"keys": ""})", fail("`keys` is missing.")},
      {"key", R"({})", fail("`keys` is missing.")},
      {"key", R"({"keys": "ctrl+a+b"})", fail("Press one key at a time, with any modifiers.")},
      // names
      {"Click", R"({"x": 1, "y": 1})", fail("There is no `Click` tool.")},
      {"screenshot", R"({})", fail("There is no `screenshot` tool.")},
  };
  for (const auto& c : cases) {
    // json::parse throws on malformed text, so each row must hold valid JSON. A plain null is
    // valid and is reported as a missing coordinate.
    const auto parsed = parse_control_action(c.name, json::parse(c.args));
    // The message is read only when parsing failed, since a successful result holds no error to
    // print.
    EXPECT_EQ(parsed, c.expected) << c.name << " " << c.args
                                  << (parsed ? std::string() : " gave: " + parsed.error());
  }
}

// Spaces around the plus sign do not hinder parsing, but they stay in the stored text, which the
// caption later shows to the user as written.
TEST(ParseControlAction, KeepsTheKeysAsWritten) {
  const auto parsed = parse_control_action("key", json{{"keys", "Alt + F4"}});
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(parsed);
  const auto& key = std::get<A::Key>(parsed->kind);
  EXPECT_EQ(key.keys, "Alt + F4");
  EXPECT_EQ(key.combo.modifiers, std::vector<KeyModifier>{KeyModifier::alt});
  EXPECT_EQ(key.combo.key, KeyCombo::Key{FunctionKey{4}});
}

// The right button decides the caption before the count does, so two right clicks are still
// "Right-click". For the other buttons only a count of exactly 2 gives "Double-click"; 3 falls
// back to "Click". Typed text and key names are shown unchanged, line breaks included.
TEST(DescribeControlStep, Captions) {
  const std::pair<ControlAction, std::string> cases[] = {
      {A{A::Click{1, 1, 1, MouseButton::left}}, "Click"},
      {A{A::Click{1, 1, 2, MouseButton::left}}, "Double-click"},
      {A{A::Click{1, 1, 3, MouseButton::left}}, "Click"},
      {A{A::Click{1, 1, 2, MouseButton::right}}, "Right-click"},
      {A{A::Click{1, 1, 1, MouseButton::middle}}, "Click"},
      {A{A::Click{1, 1, 2, MouseButton::middle}}, "Double-click"},
      {A{A::Move{1, 1}}, "Move the pointer"},
      {A{A::Drag{1, 1, 2, 2}}, "Drag"},
      {A{A::Scroll{1, 1, 3, 0}}, "Scroll"},
      {A{A::Type{"hello\nworld"}}, "Type: hello\nworld"},
      {key_action("CTRL + s"), "Press CTRL + s"},
      {A{A::Wait{2}}, "Wait"},
  };
  for (const auto& [action, caption] : cases) EXPECT_EQ(describe_control_step(action), caption);
}

// Compares the serialized text, so the isError flag has to be written out even when it is false.
TEST(TextOutcome, OneTextItemThatIsNoError) {
  const auto outcome = text_outcome("The user said yes.");
  EXPECT_EQ(action_outcome_json(outcome).dump(),
            R"({"content":[{"text":"The user said yes.","type":"text"}],"isError":false})");
}

}  // namespace
}  // namespace nimbrel
