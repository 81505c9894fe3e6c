// The window focus tool: which window a title part finds, how it is raised,
// the wait after it, and what is remembered.
#include <gtest/gtest.h>

#include "tools/focus_window_tool.h"
#include "tools/focused_window.h"
#include "ui_test_support.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using namespace testing;

// The remembered window lives outside the fixture and outlasts a test. It is cleared before and
// after each one, so neither an earlier test nor a later one depends on the order they run in.
class FocusWindow : public ::testing::Test {
 protected:
  void SetUp() override { store_last_focused_window(std::nullopt); }
  void TearDown() override { store_last_focused_window(std::nullopt); }

  ToolAnswer focus(const json& args) {
    return desk.drive([&] { return focus_window_tool(desk.env, args); });
  }

  UiDesk desk;
};

// A success has four visible effects, checked together for each row: the answer, one raise at time
// 0, a wait of 350 ms and the remembered id.
TEST_F(FocusWindow, TheFirstVisibleWindowWhoseTitleContainsTheTextIsRaisedAndRemembered) {
  struct Case {
    std::string title;
    std::vector<WindowInfo> windows;  // front to back
    WindowId raised;
    bool restored;
  };
  // Matching ignores case, also for É. With two matches the front one wins, so "note" takes 4 over
  // 5. Window 6 matches but is not visible, so 7 is taken. Window 8 is minimised, which makes the
  // raise a restore. The title is not trimmed: two spaces are absent from "a b" and present in "a
  // b".
  const Case cases[] = {
      {"NOTEPAD", {titled_window(1, "Mail"), titled_window(2, "Untitled - Notepad")}, 2, false},
      {"ÉDITEUR", {titled_window(3, "Mon éditeur de texte")}, 3, false},
      {"note", {titled_window(4, "Notes A"), titled_window(5, "Notes B")}, 4, false},
      {"notes", {titled_window(6, "Notes (hidden)", false), titled_window(7, "Other notes")}, 7, false},
      {"Notes", {titled_window(8, "Notes", true, true)}, 8, true},
      {"  ", {titled_window(9, "a b"), titled_window(10, "a  b")}, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new desk per row starts the log and the clock at zero. The remembered window does carry
    // over between rows, but the ids are all different, so a stale one cannot pass the last check.
    UiDesk d;
    d.desktop.set_windows(c.windows);
    auto answer = d.drive([&] { return focus_window_tool(d.env, {{"title", c.title}}); });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer repeats the text that was asked for, not the full title of the window found.
    EXPECT_EQ(*answer, (json{{"focused", c.title}}));
    EXPECT_EQ(d.timeline(), (std::vector<json>{at(0, focus_op(c.raised, c.restored))}));
    EXPECT_EQ(d.elapsed_ms(), 350);
    EXPECT_EQ(last_focused_window(), c.raised);
  }
}

TEST_F(FocusWindow, AnEmptyTitleFailsAndChangesNothing) {
  desk.desktop.set_windows({titled_window(1, "Editor")});
  // 42 is no window on this desk, so finding it afterwards proves that the stored value was left
  // alone.
  store_last_focused_window(42);
  // An absent key, a number and arguments that are null all read as the empty title and end in the
  // same error. An empty text is contained in every title, so without this check "Editor" would
  // match.
  for (const json& args : {json::object(), json{{"title", ""}}, json{{"title", 5}}, json(nullptr)}) {
    SCOPED_TRACE(args.dump());
    auto answer = focus(args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "title must be non-empty");
  }
  EXPECT_TRUE(desk.log.entries().empty());
  EXPECT_EQ(desk.elapsed_ms(), 0);
  EXPECT_EQ(last_focused_window(), 42u);
}

// Window 2 contains the text but is hidden, and window 3 has no title to search. The message keeps
// the capitals of "FoO" although the comparison ignores case. A failed search also skips the 350
// ms wait.
TEST_F(FocusWindow, NoMatchNamesTheTitleAsGivenAndKeepsTheRememberedWindow) {
  desk.desktop.set_windows({titled_window(1, "Editor"), titled_window(2, "FoO hidden", false), titled_window(3, "")});
  store_last_focused_window(1);
  auto answer = focus({{"title", "FoO"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "No visible window containing 'FoO'");
  EXPECT_TRUE(desk.log.entries().empty());
  EXPECT_EQ(desk.elapsed_ms(), 0);
  EXPECT_EQ(last_focused_window(), 1u);
}

// The desktop refuses the raise, yet the answer, the wait and the remembered id are those of a
// success. Later tools will thus still try window 1.
TEST_F(FocusWindow, ARefusedRaiseIsNotNoticed) {
  desk.desktop.set_windows({titled_window(1, "Editor")});
  desk.desktop.failures().set("desktop.focus", "Cannot focus the window: BadWindow");
  auto answer = focus({{"title", "edit"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (json{{"focused", "edit"}}));
  EXPECT_EQ(desk.elapsed_ms(), 350);
  EXPECT_EQ(last_focused_window(), 1u);
}

TEST_F(FocusWindow, WorksWithoutABlockingPool) {
  // Passing false builds the desk without the pool. The raise must be the same single operation as
  // with it.
  UiDesk d(false);
  d.desktop.set_windows({titled_window(1, "Editor")});
  auto answer = d.drive([&] { return focus_window_tool(d.env, {{"title", "Editor"}}); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(d.log.entries(), (std::vector<json>{focus_op(1, false)}));
}

// A plain TEST without the fixture, so it clears the remembered window itself at the start and
// again after the searches, the first of which stores window 1.
TEST(FocusWindowTitles, OnlyTheFirst511Utf16UnitsTakePart) {
  const std::string a508(508, 'a');
  UiDesk d;
  // The title is 514 units long, so the last three fall outside the compared part.
  d.desktop.set_windows({titled_window(1, a508 + "Target")});
  store_last_focused_window(std::nullopt);
  // 508 + "Tar" fill the 511 units; "get" is beyond them.
  EXPECT_TRUE(d.drive([&] { return focus_window_tool(d.env, {{"title", "TAR"}}); }).has_value());
  auto beyond = d.drive([&] { return focus_window_tool(d.env, {{"title", "target"}}); });
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), "No visible window containing 'target'");
  store_last_focused_window(std::nullopt);

  // A character beyond the basic plane takes two units; when only its first
  // half fits it reads as U+FFFD.
  const std::string a510(510, 'a');
  // 510 letters leave one unit, enough for half of the two-unit character. The half becomes
  // U+FFFD, and the "b" after it is cut.
  EXPECT_EQ(comparable_title(a510 + "\U0001F600b"), a510 + "\uFFFD");
  // With 509 letters both halves fit and fill unit 511 exactly, so the character survives whole
  // and just the "b" is cut.
  EXPECT_EQ(comparable_title(std::string(509, 'a') + "\U0001F600b"), std::string(509, 'a') + "\U0001F600");
  EXPECT_EQ(comparable_title("ÀB\U0001F600"), "àb\U0001F600");
}

}  // namespace
}  // namespace nimbrel
