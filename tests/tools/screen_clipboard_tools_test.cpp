// The screen and clipboard tools against the fake desktop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/selected_text.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "tools/tool_dispatcher.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// Puts the fake desktop into a known state, calls a screen or clipboard tool by name and compares
// its JSON answer. Most state goes in through the desktop's setters, while the selected text goes
// through store_selected_text, which lies outside the fixture. The screenshot and copy tests also
// look behind the answer, at the capture log and at the clipboard itself. monitor() builds
// displays whose work area equals their bounds.
Monitor monitor(Rect bounds) {
  Monitor m;
  m.name = "m";
  m.bounds = bounds;
  m.work_area = bounds;
  return m;
}

class ScreenClipboardTest : public ::testing::Test {
 protected:
  // The selected text is not a fixture member, so a new fixture object does not reset it; without
  // this, one test's text could reach the next.
  void TearDown() override { store_selected_text(std::nullopt); }

  ToolOutcome run(std::string_view name, const json& args = json::object()) {
    return execute_tool(env, name, args);
  }

  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;
  ToolEnv env{desktop, clock, nullptr};
};

TEST_F(ScreenClipboardTest, ScreenshotIsThePrimaryDisplayDownsized) {
  // The secondary display is listed first and holds the pointer.
  desktop.set_monitors({monitor({-1920, 0, 1920, 1080}), monitor({0, 0, 3840, 2160})});
  // x = -500 lies on the secondary display, which spans -1920 to 0, so a tool that followed the
  // pointer would capture the wrong one.
  desktop.user_moves_pointer({-500, 300});
  ::testing::internal::CaptureStderr();
  const auto out = run("take_screenshot");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.success) << out.result.dump();
  // 3840x2160 is scaled by two thirds on both sides, to 2560x1440. The other display is 1920x1080.
  EXPECT_EQ(out.result["width"], 2560);
  EXPECT_EQ(out.result["height"], 1440);
  EXPECT_TRUE(out.result["image_b64"].get<std::string>().starts_with("/9j/"));  // a JPEG's first bytes
  const auto captures = log.entries("capture");
  ASSERT_FALSE(captures.empty());
  // The number is the place in the list given above: 1 is the display at the origin, although it
  // comes second.
  EXPECT_EQ(captures.back()["monitor"], 1);
}

TEST_F(ScreenClipboardTest, ScreenshotFailureIsOneText) {
  desktop.failures().set("capture", "no display");
  ::testing::internal::CaptureStderr();
  const auto out = run("take_screenshot");
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.success);
  // The reason set above, "no display", must not appear: the answer is this fixed sentence alone.
  EXPECT_EQ(out.result, (json{{"error", "Failed to capture screenshot. Check display permissions."}}));
}

TEST_F(ScreenClipboardTest, PointerAndWindowAnswersAreFixed) {
  // The pointer and the foreground window get real values so that a tool that read either would no
  // longer match the fixed answers below.
  desktop.user_moves_pointer({1234, 567});
  WindowInfo editor;
  editor.id = 7;
  editor.title = "notes.txt - Editor";
  desktop.set_windows({editor});
  desktop.set_foreground(editor.id);
  EXPECT_EQ(run("get_cursor_position").result,
            (json{{"note", "Cursor position not tracked in real-time"}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(run("get_active_window").result,
            (json{{"note", "Active window detection not yet implemented"}, {"title", "Unknown"}}));
}

TEST_F(ScreenClipboardTest, SelectedTextIsTheLastShakes) {
  store_selected_text(std::nullopt);
  EXPECT_EQ(run("get_selected_text").result, (json{{"text", ""}}));

  store_selected_text("chosen words");
  desktop.user_sets_clipboard_text("selected later");  // not a shake
  EXPECT_EQ(run("get_selected_text").result, (json{{"text", "chosen words"}}));
  // Asked twice because reading must not use the text up.
  EXPECT_EQ(run("get_selected_text").result, (json{{"text", "chosen words"}}));

  store_selected_text(std::nullopt);  // a shake that found no selection
  const auto out = run("get_selected_text");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.result, (json{{"text", ""}}));
}

TEST_F(ScreenClipboardTest, ReadClipboardNeverFails) {
  desktop.user_sets_clipboard_text("copied €");
  EXPECT_EQ(run("read_clipboard").result, (json{{"text", "copied €"}}));

  desktop.user_sets_clipboard_image(RgbaImage{1, 1, {0, 0, 0, 255}});
  auto out = run("read_clipboard");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.result, (json{{"text", ""}}));

  // Text replaces the image first, so the empty answer below comes from the failed read and not
  // from a clipboard without text.
  desktop.user_sets_clipboard_text("unreachable");
  desktop.failures().set("clipboard.read", "Clipboard owner did not answer", 1);
  out = run("read_clipboard");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.result, (json{{"text", ""}}));
}

TEST_F(ScreenClipboardTest, CopyCountsBytesAndWritesEmptyText) {
  struct Case {
    json args;
    std::string stored;
    std::size_t copied;
  };
  // "€" is three bytes in UTF-8, so two of them count as 6, not 2. A missing text and a null one
  // both copy the empty text, and "append" is ignored: "plain" replaces "before".
  const std::vector<Case> cases = {
      {json{{"text", "€€"}}, "€€", 6},
      {json::object(), "", 0},
      {json{{"text", nullptr}}, "", 0},
      {json{{"text", "plain"}, {"append", true}}, "plain", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Set again for each case, so an empty clipboard afterwards shows that the empty text was
    // really written.
    desktop.user_sets_clipboard_text("before");
    const auto out = run("copy_to_clipboard", c.args);
    ASSERT_TRUE(out.success) << out.result.dump();
    EXPECT_EQ(out.result, (json{{"copied", c.copied}, {"success", true}}));
    // The expected optional holds a value even when that is "", so a clipboard with no text at all
    // would not match.
    EXPECT_EQ(desktop.clipboard_text().value(), std::optional<std::string>(c.stored));
  }
}

}  // namespace
}  // namespace nimbrel
