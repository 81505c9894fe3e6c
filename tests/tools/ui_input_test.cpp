// The pointer and keyboard tools: the exact input each one sends, when it
// sends it, what it answers, and the remembered window raised first.
#include <gtest/gtest.h>

#include "platform/keys.h"
#include "tools/focus_window_tool.h"
#include "tools/focused_window.h"
#include "tools/ui_tools.h"
#include "ui_test_support.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using namespace testing;

using Tool = ToolAnswer (*)(ToolEnv&, const json&);

// The scripted refusal several tests share. They compare the answer with this same constant, so a
// tool that adds to or rewords the text fails.
constexpr const char* kUipi = "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)";

// These tools raise the remembered window before they send input, so one left over from another
// test could add a raise to the logs compared here. It is cleared on both sides of each test for
// that reason.
class UiInput : public ::testing::Test {
 protected:
  void SetUp() override { store_last_focused_window(std::nullopt); }
  void TearDown() override { store_last_focused_window(std::nullopt); }

  // The tools share one signature, so a plain function pointer is enough to pick one.
  ToolAnswer run(Tool tool, const json& args) {
    return desk.drive([&] { return tool(desk.env, args); });
  }

  UiDesk desk;
};

// ---- click_at ---------------------------------------------------------------

TEST_F(UiInput, ClickMovesThenClicksAfterTheSettleWait) {
  struct Case {
    json args;
    std::int32_t x, y;
    std::string button_pressed;
    // Kept apart from `button_pressed` because the answer repeats the text given, even where the
    // button actually pressed is the fallback.
    json answer_button;
  };
  // "Right" is not matched because of its capital: the left button is clicked while the answer
  // still says "Right". A `button` that is not a string is answered as "left". Coordinates must be
  // JSON integers, so 512.0 and "512" both read as 0, while a negative one such as -40 is passed
  // on as it is.
  const Case cases[] = {
      {json::object(), 0, 0, "left", "left"},
      {{{"x", 100}, {"y", 200}}, 100, 200, "left", "left"},
      {{{"x", 5}, {"y", 6}, {"button", "Right"}}, 5, 6, "left", "Right"},
      {{{"button", "right"}}, 0, 0, "right", "right"},
      {{{"button", "middle"}}, 0, 0, "middle", "middle"},
      {{{"button", 7}}, 0, 0, "left", "left"},
      {{{"x", 512.0}, {"y", 300}}, 0, 300, "left", "left"},
      {{{"x", "512"}, {"y", -40}}, 0, -40, "left", "left"},
      {{{"x", 4294967396LL}, {"y", 1}}, 100, 1, "left", "left"},  // 2^32 + 100: the low 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    UiDesk d;
    auto answer = d.drive([&] { return click_at_tool(d.env, c.args); });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (json{{"clicked", {{"button", c.answer_button}, {"x", c.x}, {"y", c.y}}}}));
    // Both operations carry the stamp 200: the wait comes before the move, and there is none
    // between the move and the click.
    EXPECT_EQ(d.timeline(), (std::vector<json>{at(200, move_op(c.x, c.y)), at(200, button_op(c.button_pressed, "click"))}));
    EXPECT_EQ(d.elapsed_ms(), 200);
  }
}

// The primary display is second in the list and starts at x = 1920, so using the first display or
// ignoring the offset would both show. 10 becomes 1920 + 10 = 1930 on the desktop, while the
// answer keeps the 10 that was asked for.
TEST_F(UiInput, CoordinatesArePixelsOfThePrimaryDisplay) {
  Monitor left;
  left.name = "left";
  left.bounds = Rect{0, 0, 1920, 1080};
  Monitor primary;
  primary.name = "right";
  primary.bounds = Rect{1920, 0, 2560, 1440};
  primary.primary = true;
  desk.desktop.set_monitors({left, primary});

  auto answer = run(click_at_tool, {{"x", 10}, {"y", 20}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["clicked"]["x"], 10);
  EXPECT_EQ(desk.log.entries("pointer.move"), (std::vector<json>{move_op(1930, 20)}));
}

TEST_F(UiInput, ClickFailuresPassUnchangedAndStopTheTool) {
  desk.desktop.failures().set("pointer.move", kUipi, 1);
  auto answer = run(click_at_tool, {{"x", 1}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUipi);
  // The move was refused, so a click now would land wherever the pointer happened to be. No button
  // event may follow.
  EXPECT_TRUE(desk.log.entries("button").empty());
}

// ---- drag_mouse -------------------------------------------------------------

std::vector<json> drag_timeline(std::int32_t fx, std::int32_t fy, std::vector<std::pair<std::int32_t, std::int32_t>> points,
                                const std::string& button) {
  // Builds the full expected log of a drag: the move to the start after the 200 ms settle wait,
  // then the press 80 ms later.
  std::vector<json> out{at(200, move_op(fx, fy)), at(280, button_op(button, "down"))};
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Step 0 shares the stamp of the press, and each further one is 20 ms later. With 30 points
    // the last is at 280 + 20 * 29 = 860.
    out.push_back(at(280 + 20 * static_cast<std::int64_t>(i), move_op(points[i].first, points[i].second)));
  }
  // The release follows the last step by 20 ms: 280 + 30 * 20 = 880. The number is fixed, so the
  // helper fits lists of exactly 30 points.
  out.push_back(at(880, button_op(button, "up")));
  return out;
}

TEST_F(UiInput, DragPressesAtTheStartMovesThirtyStepsAndReleasesAtTheEnd) {
  std::vector<std::pair<std::int32_t, std::int32_t>> points;
  // The path is 300 wide and 150 high, so each of the 30 steps adds 10 and 5. Counting from 1
  // leaves out the start, which the helper adds itself, and ends exactly on (400, 250).
  for (int i = 1; i <= 30; ++i) points.emplace_back(100 + 10 * i, 100 + 5 * i);

  auto answer = run(drag_mouse_tool, {{"from_x", 100}, {"from_y", 100}, {"to_x", 400}, {"to_y", 250}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (json{{"dragged", {{"from", {{"x", 100}, {"y", 100}}}, {"to", {{"x", 400}, {"y", 250}}}}}}));
  EXPECT_EQ(desk.timeline(), drag_timeline(100, 100, points, "left"));
  EXPECT_EQ(desk.elapsed_ms(), 880);
}

TEST_F(UiInput, DragToTheSamePointWithTheRightButton) {
  // Thirty copies of one point: a drag of no length is not cut short and still sends each step
  // with its wait.
  std::vector<std::pair<std::int32_t, std::int32_t>> points(30, {50, 60});
  auto answer = run(drag_mouse_tool, {{"from_x", 50}, {"from_y", 60}, {"to_x", 50}, {"to_y", 60}, {"button", "right"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(desk.timeline(), drag_timeline(50, 60, points, "right"));
}

// The start is not given and reads as (0, 0), so each step covers a thirtieth of (-10, 1), and the
// parts of a pixel show how it is rounded.
TEST_F(UiInput, DragPointsTruncateTowardZero) {
  auto answer = run(drag_mouse_tool, {{"to_x", -10}, {"to_y", 1}});
  ASSERT_TRUE(answer.has_value());
  const auto moves = desk.log.entries("pointer.move");
  // The move to the start plus 30 steps, which makes the index into `moves` equal to the step
  // number.
  ASSERT_EQ(moves.size(), 31u);
  EXPECT_EQ(moves[1], move_op(0, 0));    // -0.33 is 0, not -1
  EXPECT_EQ(moves[3], move_op(-1, 0));   // -1.0
  EXPECT_EQ(moves[29], move_op(-9, 0));  // 29/30 of the way: -9.67 and 0.97
  EXPECT_EQ(moves[30], move_op(-10, 1));
}

// Once the button is down, a failed move must not leave it held. The release has to name the
// button that was pressed, hence one case per button.
TEST_F(UiInput, DragFailureAfterThePressReleasesTheSameButtonAndAnswersTheFailure) {
  // The release's own result does not matter: also a refused release leaves
  // the move's failure as the answer.
  struct Case {
    std::string button;
    bool release_refused;
  };
  for (const auto& c : {Case{"left", false}, Case{"right", false}, Case{"middle", true}}) {
    SCOPED_TRACE(c.button);
    UiDesk d;
    int moves = 0;
    // The hook sees an operation after it was carried out, so arming the failure at the fifth move
    // makes the sixth one fail. The press has happened by then, as the first move is the one to
    // the start.
    d.on_op = [&](const json& op) {
      if (op["op"] == "pointer.move" && ++moves == 5) {
        d.desktop.failures().set("pointer.move", "Cannot move the pointer: BadValue", 1);
        if (c.release_refused) d.desktop.failures().set("button", "Cannot release the button", 1);
      }
    };
    auto answer = d.drive([&] { return drag_mouse_tool(d.env, {{"to_x", 300}, {"button", c.button}}); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Cannot move the pointer: BadValue");
    const auto buttons = d.log.entries("button");
    ASSERT_GE(buttons.size(), 1u);
    EXPECT_EQ(buttons.front(), button_op(c.button, "down"));
    if (c.release_refused) {
      // The release was tried: it took the scripted refusal.
      EXPECT_EQ(buttons.size(), 1u);
      // A refused operation leaves no log entry, so the attempt is proved indirectly. The refusal
      // was good for one use: had the drag not tried to release, it would still be waiting and
      // this click would fail.
      EXPECT_TRUE(d.desktop.send_button(MouseButton::left, Press::click).has_value());
    } else {
      EXPECT_EQ(buttons, (std::vector<json>{button_op(c.button, "down"), button_op(c.button, "up")}));
    }
    // The start and four steps. The refused move is not logged, and none is tried after it.
    EXPECT_EQ(d.log.entries("pointer.move").size(), 5u);
  }
}

TEST_F(UiInput, DragFailureBeforeThePressSendsNoButton) {
  // The first move is the one to the start, before the press, so there is no button to let go and
  // sending a release would itself be stray input.
  desk.desktop.failures().set("pointer.move", kUipi, 1);
  auto answer = run(drag_mouse_tool, {{"to_x", 300}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUipi);
  EXPECT_TRUE(desk.log.entries("button").empty());
}

// The desk is built with false, and the drag must still send its steps and take the same 880 ms.
TEST_F(UiInput, DragRunsOnTheCallingThreadWithoutARuntime) {
  UiDesk d(false);
  auto answer = d.drive([&] { return drag_mouse_tool(d.env, {{"to_x", 30}}); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(d.log.entries("pointer.move").back(), move_op(30, 0));
  EXPECT_EQ(d.elapsed_ms(), 880);
}

// ---- type_text --------------------------------------------------------------

TEST_F(UiInput, TypeTextCountsBytesAndTypesNothingForTheEmptyText) {
  auto typed = run(type_text_tool, {{"text", "héllo"}});
  ASSERT_TRUE(typed.has_value());
  // "é" takes two bytes in UTF-8, so the five characters of "héllo" count as 6.
  EXPECT_EQ(*typed, (json{{"typed", 6}}));
  EXPECT_EQ(desk.timeline(), (std::vector<json>{at(200, {{"op", "text"}, {"text", "héllo"}})}));

  UiDesk d;
  // A number reads as the empty text. The tool still waits its 200 ms and succeeds, but no text
  // operation reaches the desktop.
  auto empty = d.drive([&] { return type_text_tool(d.env, {{"text", 42}}); });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (json{{"typed", 0}}));
  EXPECT_TRUE(d.timeline().empty());
  EXPECT_EQ(d.elapsed_ms(), 200);
}

TEST_F(UiInput, TypeTextFailures) {
  // The length is given because a string built from the literal alone would end at the null byte
  // and hold just "a".
  auto nul = run(type_text_tool, {{"text", std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "you tried to simulate invalid input: (the text contained a null byte)");
  EXPECT_TRUE(desk.timeline().empty());

  desk.desktop.failures().set("text", kUipi, 1);
  auto refused = run(type_text_tool, {{"text", "hi"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kUipi);
}

// ---- press_key --------------------------------------------------------------

TEST_F(UiInput, KeyTextsResolveToNamedOrCharacterKeys) {
  // Each row pairs the `key` argument with what must be pressed: a number for a named key, a text
  // for a character. Names ignore case. A text that is no known name gives its first character
  // with its case kept, so "f5" types "f" and "Home" types "H". That character is a whole one, not
  // a byte, as "Éclair" shows. Empty text and values that are not strings press a space, and "
  // enter" does too because it is not trimmed.
  const std::pair<json, json> cases[] = {
      {"Enter", vk::kReturn},   {"ENTER", vk::kReturn},  {"return", vk::kReturn}, {"esc", vk::kEscape},
      {"Escape", vk::kEscape},  {"Tab", vk::kTab},       {"space", vk::kSpace},   {"DELETE", vk::kDelete},
      {"backspace", vk::kBack}, {"Up", vk::kUp},         {"down", vk::kDown},     {"left", vk::kLeft},
      {"right", vk::kRight},    {"f5", "f"},             {"pagedown", "p"},       {"Home", "H"},
      {"A", "A"},               {"a", "a"},              {"", " "},               {"Éclair", "É"},
      {" enter", " "},          {42, " "},
  };
  for (const auto& [key, pressed] : cases) {
    SCOPED_TRACE(key.dump());
    UiDesk d;
    auto answer = d.drive([&] { return press_key_tool(d.env, {{"key", key}}); });
    ASSERT_TRUE(answer.has_value());
    // The answer repeats the `key` text, not the key it resolved to, so a number is answered as ""
    // although a space was pressed.
    EXPECT_EQ(*answer, (json{{"modifiers", json::array()}, {"pressed", key.is_string() ? key : json("")}}));
    EXPECT_EQ(d.timeline(), (std::vector<json>{at(200, key_op(pressed, "click"))}));
  }
}

// `held` lists the key codes expected down and `answered` the texts expected back. They differ
// where a text is accepted as a string but is no known modifier.
TEST_F(UiInput, ModifiersGoDownInOrderAndComeUpInTheSameOrder) {
  struct Case {
    json modifiers;
    std::vector<std::uint16_t> held;
    json answered;
  };
  // Modifier names are matched exactly, unlike key names: "Ctrl" holds nothing but is still
  // answered. Values that are not strings vanish from both lists. Repeats are not merged, so "win"
  // with "meta", or "ctrl" twice, presses the same code twice. A bare "ctrl" outside a list counts
  // as no modifiers.
  const Case cases[] = {
      {{"ctrl", "shift"}, {vk::kControl, vk::kShift}, {"ctrl", "shift"}},
      {{"alt", "win", "meta", "control"}, {vk::kMenu, vk::kLWin, vk::kLWin, vk::kControl}, {"alt", "win", "meta", "control"}},
      // The Linux texts call the logo key Super.
      {{"super", "shift"}, {vk::kLWin, vk::kShift}, {"super", "shift"}},
      {{"Ctrl", "SHIFT", " alt"}, {}, {"Ctrl", "SHIFT", " alt"}},
      {{"ctrl", 5, nullptr, "shift"}, {vk::kControl, vk::kShift}, {"ctrl", "shift"}},
      {{"ctrl", "ctrl"}, {vk::kControl, vk::kControl}, {"ctrl", "ctrl"}},
      {"ctrl", {}, json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modifiers.dump());
    UiDesk d;
    auto answer = d.drive([&] { return press_key_tool(d.env, {{"key", "t"}, {"modifiers", c.modifiers}}); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"modifiers", c.answered}, {"pressed", "t"}}));
    std::vector<json> expected;
    // The same list drives both loops, so the first key pressed is expected to be released first,
    // and a key pressed twice is also released twice.
    for (auto code : c.held) expected.push_back(key_op(code, "down"));
    expected.push_back(key_op("t", "click"));
    for (auto code : c.held) expected.push_back(key_op(code, "up"));
    EXPECT_EQ(d.log.entries(), expected);
  }
}

TEST_F(UiInput, AFailedChordReleasesTheModifiersItHeld) {
  int keys = 0;
  // Arms one refusal after the second key event, shift going down. The modifiers are pressed in
  // order, so the event refused is the third, alt going down, and the chord ends before t. The
  // releases raise the count to 3 and 4, which does not arm it again.
  desk.on_op = [&](const json& op) {
    if (op["op"] == "key" && ++keys == 2) desk.desktop.failures().set("key", kUipi, 1);
  };
  auto answer = run(press_key_tool, {{"key", "t"}, {"modifiers", {"ctrl", "shift", "alt"}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUipi);
  // The click of t was refused: nothing more is pressed, and the two keys
  // still down are let go when the chord ends.
  EXPECT_EQ(desk.log.entries(), (std::vector<json>{key_op(vk::kControl, "down"), key_op(vk::kShift, "down"),
                                                   key_op(vk::kControl, "up"), key_op(vk::kShift, "up")}));
}

// With the first press refused no key is held, so there is nothing to release, and v must not be
// typed without its modifier.
TEST_F(UiInput, AFailedFirstModifierSendsNothingElse) {
  desk.desktop.failures().set("key", kUipi, 1);
  auto answer = run(press_key_tool, {{"key", "v"}, {"modifiers", {"ctrl"}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUipi);
  EXPECT_TRUE(desk.log.entries().empty());
}

// ---- scroll -----------------------------------------------------------------

TEST_F(UiInput, ScrollTurnsTheWheelAtOnceByDirectionAndAmount) {
  struct Case {
    json args;
    json op;
    json answer;
  };
  // Down and left are negative turns. Directions are matched exactly, so "UP" and "sideways"
  // scroll down yet are answered as given, while one that is not a string is answered as "down".
  // An amount that is no integer becomes 3; 0 is kept and still sent. A negative amount turns the
  // sign round: "up" with -2 gives -2. 4294967303 is 2^32 + 7, and its low 32 bits are 7.
  const Case cases[] = {
      {json::object(), scroll_op("vertical", -3), {{"amount", 3}, {"scrolled", "down"}}},
      {{{"direction", "up"}}, scroll_op("vertical", 3), {{"amount", 3}, {"scrolled", "up"}}},
      {{{"direction", "UP"}}, scroll_op("vertical", -3), {{"amount", 3}, {"scrolled", "UP"}}},
      {{{"direction", "up"}, {"amount", -2}}, scroll_op("vertical", -2), {{"amount", -2}, {"scrolled", "up"}}},
      {{{"direction", "left"}, {"amount", 5}}, scroll_op("horizontal", -5), {{"amount", 5}, {"scrolled", "left"}}},
      {{{"direction", "right"}}, scroll_op("horizontal", 3), {{"amount", 3}, {"scrolled", "right"}}},
      {{{"direction", "sideways"}, {"amount", 1}}, scroll_op("vertical", -1), {{"amount", 1}, {"scrolled", "sideways"}}},
      {{{"amount", 2.5}}, scroll_op("vertical", -3), {{"amount", 3}, {"scrolled", "down"}}},
      {{{"amount", "5"}}, scroll_op("vertical", -3), {{"amount", 3}, {"scrolled", "down"}}},
      {{{"amount", 0}}, scroll_op("vertical", 0), {{"amount", 0}, {"scrolled", "down"}}},
      {{{"direction", "up"}, {"amount", 4294967303LL}}, scroll_op("vertical", 7), {{"amount", 7}, {"scrolled", "up"}}},
      {{{"direction", 3}}, scroll_op("vertical", -3), {{"amount", 3}, {"scrolled", "down"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    UiDesk d;
    auto answer = d.drive([&] { return scroll_tool(d.env, c.args); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(d.timeline(), (std::vector<json>{at(0, c.op)}));
  }
}

TEST_F(UiInput, ScrollFailurePassesUnchanged) {
  desk.desktop.failures().set("scroll", "Cannot scroll: BadAccess", 1);
  auto answer = run(scroll_tool, json::object());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Cannot scroll: BadAccess");
}

// ---- the remembered window --------------------------------------------------

TEST_F(UiInput, ClickTypeAndPressRaiseTheRememberedWindowFirst) {
  desk.desktop.set_windows({titled_window(1, "Notes - Editor"), titled_window(2, "Web Browser")});
  // Stores window 1 as the remembered one. The loops below share this desk and rely on it.
  ASSERT_TRUE(run(focus_window_tool, {{"title", "editor"}}).has_value());

  const std::pair<Tool, json> raising[] = {
      {click_at_tool, {{"x", 3}}}, {type_text_tool, {{"text", "x"}}}, {press_key_tool, {{"key", "enter"}}}};
  for (const auto& [tool, args] : raising) {
    SCOPED_TRACE(args.dump());
    // Another window came to the front meanwhile.
    ASSERT_TRUE(desk.desktop.focus_window(2, false).has_value());
    UiDesk& d = desk;
    // Cleared after window 2 is raised, because that raise is logged too and would otherwise come
    // first in `ops`.
    d.log.clear();
    // The clock runs on from one tool to the next, so the stamps are compared with this start and
    // not with 0.
    const auto start = d.elapsed_ms();
    ASSERT_TRUE(run(tool, args).has_value());
    const auto ops = d.log.entries();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[0], focus_op(1, false));
    EXPECT_EQ(d.desktop.foreground_window(), 1u);
    // The raise comes before the settle wait, the input after it.
    const auto stamped = d.timeline();
    // Clearing the log does not shorten the timeline, so the first entry of this tool is found by
    // counting back from the end by the number of its operations.
    EXPECT_EQ(stamped[stamped.size() - ops.size()]["at"], start);
    EXPECT_EQ(stamped.back()["at"], start + 200);
  }

  // A drag and a scroll act on whatever is in front. Window 2 must stay there although window 1 is
  // still remembered.
  const std::pair<Tool, json> not_raising[] = {{drag_mouse_tool, {{"to_x", 3}}}, {scroll_tool, json::object()}};
  for (const auto& [tool, args] : not_raising) {
    SCOPED_TRACE(args.dump());
    ASSERT_TRUE(desk.desktop.focus_window(2, false).has_value());
    desk.log.clear();
    ASSERT_TRUE(run(tool, args).has_value());
    EXPECT_TRUE(desk.log.entries("desktop.focus").empty());
    EXPECT_EQ(desk.desktop.foreground_window(), 2u);
  }
}

TEST_F(UiInput, AMinimisedRememberedWindowIsRestoredAndAClosedOneIsLeftAlone) {
  desk.desktop.set_windows({titled_window(1, "Editor")});
  ASSERT_TRUE(run(focus_window_tool, {{"title", "Editor"}}).has_value());

  // The same id, now minimised. Restoring depends on the state of the window when the tool runs,
  // not on its state when it was remembered.
  desk.desktop.set_windows({titled_window(1, "Editor", true, true)});
  desk.log.clear();
  ASSERT_TRUE(run(type_text_tool, {{"text", "a"}}).has_value());
  EXPECT_EQ(desk.log.entries("desktop.focus"), (std::vector<json>{focus_op(1, true)}));

  // The remembered id no longer matches a window. The click goes ahead without a raise or an
  // error, and the id stays stored.
  desk.desktop.set_windows({});
  desk.log.clear();
  auto answer = run(click_at_tool, json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(desk.log.entries(), (std::vector<json>{move_op(0, 0), button_op("left", "click")}));
  EXPECT_EQ(last_focused_window(), 1u);
}

// A window is open but none was remembered, so the tool must not pick one by itself; the key goes
// to whatever has the focus.
TEST_F(UiInput, NothingIsRaisedWhenNoWindowWasFocused) {
  desk.desktop.set_windows({titled_window(1, "Editor")});
  ASSERT_TRUE(run(press_key_tool, {{"key", "a"}}).has_value());
  EXPECT_TRUE(desk.log.entries("desktop.focus").empty());
}

}  // namespace
}  // namespace nimbrel
