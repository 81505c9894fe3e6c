// Text insertion: the clipboard saved and put back around the paste chord,
// the waits of the command and of the tool, and what each failure leaves.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/keys.h"
#include "platform/window_classes.h"
#include "tools/text_insertion.h"
#include "tools/ui_tools.h"
#include "ui_test_support.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using namespace testing;

// Runs the insertion command and the insertion tool against a fake desktop and checks what they do
// and when. Each insertion test builds a fresh UiDesk, sets the clipboard, front window or failure
// it needs, and runs the call through drive, which moves the manual clock through the waits. It
// then compares the answer, the recorded operations and the clipboard. A failure meant for the
// first operation of its kind is scripted beforehand; one meant for a later operation is scripted
// from on_op, set before drive because it runs during the insertion. The paste chord table and the
// blocking steps are tested directly, without a desk.
constexpr const char* kUipi = "simulating input failed: (not all input events were sent. they may have been blocked by UIPI)";

// The log entry of an ordinary text write. It has no "secret" field, so comparing whole entries
// also catches a text wrongly written as secret.
json set_text_op(std::string text) { return {{"op", "clipboard.set_text"}, {"text", text}}; }

// The three entries share one time because nothing waits inside the chord. The letter is a single
// "click", while Control has its own press and release around it.
std::vector<json> chord_at(std::int64_t ms) {
  return {at(ms, key_op(vk::kControl, "down")), at(ms, key_op("v", "click")), at(ms, key_op(vk::kControl, "up"))};
}

// One clipboard state to start from. An empty `restore` means that no write is expected after the
// chord, so `check_after` then finds the inserted text still in place.
struct ClipboardCase {
  std::string name;
  std::function<void(FakeDesktop&)> before;
  std::vector<json> restore;  // what is written back
  std::function<void(FakeDesktop&)> check_after;
};

// The image is captured by value because the lambdas are called after this function has returned.
// Its 2 x 1 pixels take 4 bytes each, hence the 8 values, all different so that a changed order
// would show.
std::vector<ClipboardCase> clipboard_cases() {
  const RgbaImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  return {
      {"copied files come back as the same list",
       [](FakeDesktop& d) { d.user_sets_clipboard_files(std::vector<std::string>{"/tmp/a.txt", "/tmp/b c.png"}); },
       {{{"op", "clipboard.set_files"}, {"files", {"/tmp/a.txt", "/tmp/b c.png"}}}},
       [](FakeDesktop& d) {
         EXPECT_EQ(d.clipboard_files().value(), (std::vector<std::string>{"/tmp/a.txt", "/tmp/b c.png"}));
       }},
      {"text comes back", [](FakeDesktop& d) { d.user_sets_clipboard_text("previous\r\n"); },
       {set_text_op("previous\r\n")},
       [](FakeDesktop& d) { EXPECT_EQ(d.clipboard_text().value(), "previous\r\n"); }},
      {"a password manager's text comes back still marked secret",
       [](FakeDesktop& d) { d.user_sets_clipboard_secret_text("correct horse"); },
       {{{"op", "clipboard.set_text"}, {"text", "correct horse"}, {"secret", true}}},
       [](FakeDesktop& d) {
         EXPECT_EQ(d.clipboard_text().value(), "correct horse");
         EXPECT_TRUE(d.clipboard_text_secret());
       }},
      {"an empty text comes back as an empty text", [](FakeDesktop& d) { d.user_sets_clipboard_text(""); },
       {set_text_op("")}, [](FakeDesktop& d) { EXPECT_EQ(d.clipboard_text().value(), ""); }},
      {"an image alone comes back", [image](FakeDesktop& d) { d.user_sets_clipboard_image(image); },
       {{{"op", "clipboard.set_image"}, {"width", 2}, {"height", 1}}},
       [image](FakeDesktop& d) {
         auto back = d.clipboard_image().value();
         // A failed ASSERT leaves this lambda only, which is enough to keep the next line from
         // reading an empty optional.
         ASSERT_TRUE(back.has_value());
         EXPECT_EQ(back->pixels, image.pixels);
         // Putting the image back replaces the inserted text instead of leaving both on the
         // clipboard.
         EXPECT_FALSE(d.clipboard_text().value().has_value());
       }},
      {"an empty file list counts as none", [](FakeDesktop& d) { d.user_sets_clipboard_files(std::vector<std::string>{}); },
       {}, [](FakeDesktop& d) { EXPECT_EQ(d.clipboard_text().value(), "hello"); }},
      {"an empty clipboard keeps the inserted text", [](FakeDesktop&) {}, {},
       [](FakeDesktop& d) { EXPECT_EQ(d.clipboard_text().value(), "hello"); }},
      {"other forms only: the inserted text stays",
       [](FakeDesktop& d) { d.set_clipboard_format_count(1); }, {},
       [](FakeDesktop& d) { EXPECT_EQ(d.clipboard_text().value(), "hello"); }},
  };
}

// A new desk for each case starts the clock and the log again from zero, so the same times hold
// for all of them.
TEST(TextInsertion, TheToolSavesPastesAfter600MsAndRestoresAfter300More) {
  for (const auto& c : clipboard_cases()) {
    SCOPED_TRACE(c.name);
    UiDesk d;
    c.before(d.desktop);
    auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "hello"}}); });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (json{{"inserted", 5}, {"success", true}}));
    std::vector<json> expected{at(0, set_text_op("hello"))};
    for (auto& op : chord_at(600)) expected.push_back(op);
    // With an empty `restore` the expected timeline ends at the release of Control.
    for (auto op : c.restore) expected.push_back(at(900, op));
    EXPECT_EQ(d.timeline(), expected);
    // 600 ms before the chord and 300 ms after it. The second wait passes even in the cases where
    // nothing is written back.
    EXPECT_EQ(d.elapsed_ms(), 900);
    c.check_after(d.desktop);
  }
}

// The text is on the clipboard before the overlay is hidden, and the 500 ms wait starts only after
// both. The restore follows 300 ms after the chord, at 800.
TEST(TextInsertion, TheCommandHidesTheOverlayThenPastesAfter500Ms) {
  UiDesk d;
  d.desktop.user_sets_clipboard_text("keep me");
  // The hiding callback writes a note into the desk's log, which lets the timeline show its place
  // among the desktop's own operations.
  auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "héllo", [&] { d.note("overlay.hide"); }); });
  ASSERT_TRUE(done.has_value()) << done.error();
  std::vector<json> expected{at(0, set_text_op("héllo")), at(0, {{"op", "overlay.hide"}})};
  for (auto& op : chord_at(500)) expected.push_back(op);
  expected.push_back(at(800, set_text_op("keep me")));
  EXPECT_EQ(d.timeline(), expected);
  EXPECT_EQ(d.elapsed_ms(), 800);
}

// The four arguments are an object without "text", a number as "text", an array instead of an
// object, and a text whose é takes two bytes of UTF-8, so "héllo" counts 6 and not 5.
TEST(TextInsertion, TheToolTakesAMissingOrMistypedTextAsEmptyAndCountsBytes) {
  const std::pair<json, std::size_t> cases[] = {
      {json::object(), 0}, {{{"text", 12}}, 0}, {json::array(), 0}, {{{"text", "héllo"}}, 6}};
  for (const auto& [args, bytes] : cases) {
    SCOPED_TRACE(args.dump());
    UiDesk d;
    d.desktop.user_sets_clipboard_text("old");
    auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, args); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"inserted", bytes}, {"success", true}}));
    const auto writes = d.log.entries("clipboard.set_text");
    // An empty text takes the same path as any other: one write to place it, the whole chord, one
    // write to restore. The ASSERT guards the index below.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], set_text_op("old"));
    EXPECT_EQ(d.log.entries("key").size(), 3u);
  }
}

TEST(TextInsertion, ARefusedControlPressStopsWithTheClipboardHoldingTheText) {
  UiDesk d;
  d.desktop.user_sets_clipboard_text("old");
  // The last argument is how many operations of that name fail. The first key operation is the
  // press of Control, so that is the one refused.
  d.desktop.failures().set("key", kUipi, 1);
  auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "new", [&] { d.note("overlay.hide"); }); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), kUipi);
  // No other key, no restore, no wait after the chord; the overlay stays hidden.
  EXPECT_EQ(d.timeline(), (std::vector<json>{at(0, set_text_op("new")), at(0, {{"op", "overlay.hide"}})}));
  // The wait before the chord has passed, but not the 300 ms that would follow a chord that was
  // sent.
  EXPECT_EQ(d.elapsed_ms(), 500);
  EXPECT_EQ(d.desktop.clipboard_text().value(), "new");
}

// Once Control is down it has to come up again whatever happens to the V, or the user would be
// left with a held modifier.
TEST(TextInsertion, ARefusedVStillReleasesControlAndReportsTheClickError) {
  for (int refused : {1, 2}) {  // the click alone, or the click and the release
    SCOPED_TRACE(refused);
    UiDesk d;
    d.desktop.user_sets_clipboard_text("old");
    d.on_op = [&](const json& op) {
      // Set only after Control's press has been recorded; set any earlier, the failure would hit
      // that press. With `refused` at 1 the click fails and the release works; at 2 the first
      // release fails as well and the retry gets through.
      if (op == key_op(vk::kControl, "down")) d.desktop.failures().set("key", "No key types the character U+0076", refused);
    };
    auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "new"}}); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No key types the character U+0076");
    // A refused release is tried once more when the chord's input ends.
    EXPECT_EQ(d.log.entries("key"), (std::vector<json>{key_op(vk::kControl, "down"), key_op(vk::kControl, "up")}));
    // Only the insertion's own write: after a failed chord the old text is not put back.
    EXPECT_EQ(d.log.entries("clipboard.set_text"), (std::vector<json>{set_text_op("new")}));
  }
}

// The V went through, so the application may already have the text, yet the call still answers
// with an error because Control's release was refused.
TEST(TextInsertion, ARefusedReleaseAfterAGoodClickIsTheAnswer) {
  UiDesk d;
  d.on_op = [&](const json& op) {
    if (op == key_op("v", "click")) d.desktop.failures().set("key", kUipi, 1);
  };
  auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "new"}}); });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kUipi);
}

// The failure is armed while the first write is being recorded, so it meets the second write,
// which is the restore. By then the paste has been sent, and the call reports success with the new
// text left on the clipboard.
TEST(TextInsertion, AFailedRestoreIsLoggedAndTheInsertionStillSucceeds) {
  UiDesk d;
  d.desktop.user_sets_clipboard_text("old");
  d.on_op = [&](const json& op) {
    if (op == set_text_op("new")) d.desktop.failures().set("clipboard.set_text", "Clipboard busy", 1);
  };
  ::testing::internal::CaptureStderr();
  auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "new"}}); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value());
  // The whole captured output is compared, so any further line on standard error would fail the
  // test.
  EXPECT_EQ(err, "[clipboard] could not restore previous contents: Clipboard busy\n");
  EXPECT_EQ(d.desktop.clipboard_text().value(), "new");
}

TEST(TextInsertion, AClipboardThatCannotBeWrittenPastesNothingAndAnswersItsError) {
  // The old clipboard, perhaps a password, must not reach the application in
  // front: no chord, no hiding, no wait, and the clipboard is left alone.
  {
    UiDesk d;
    d.desktop.user_sets_clipboard_text("old secret");
    d.desktop.failures().set("clipboard.set_text", "Another program kept the clipboard", 1);
    auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "new"}}); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Another program kept the clipboard");
    // A refused write is not recorded, so the timeline is empty rather than holding one failed
    // entry.
    EXPECT_EQ(d.timeline(), std::vector<json>{});
    EXPECT_EQ(d.elapsed_ms(), 0);
    EXPECT_EQ(d.desktop.clipboard_text().value(), "old secret");
  }
  {
    UiDesk d;
    d.desktop.user_sets_clipboard_text("old secret");
    d.desktop.failures().set("clipboard.set_text", "Another program kept the clipboard", 1);
    auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "new", [&] { d.note("overlay.hide"); }); });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Another program kept the clipboard");
    // The hiding callback would have left a note here, so an empty timeline also proves that the
    // overlay was not hidden.
    EXPECT_EQ(d.timeline(), std::vector<json>{});
    EXPECT_EQ(d.elapsed_ms(), 0);
  }
}

// The text's length is passed as 12, for 6 letters, the NUL and 5 letters, because a string built
// from the bare literal would end at the NUL.
TEST(TextInsertion, ATextHoldingANulIsRefusedLikeTypedText) {
  // The application would get the text only up to the NUL; nothing is
  // placed, pasted or hidden, and the clipboard keeps what it held.
  const std::string text("before\0after", 12);
  // Taken from the check for typed text itself, so both entry points must answer with its exact
  // sentence, whatever its wording.
  const std::string refusal = check_typed_text(text).error();
  {
    UiDesk d;
    d.desktop.user_sets_clipboard_text("old");
    auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", text}}); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), refusal);
    EXPECT_EQ(d.timeline(), std::vector<json>{});
    EXPECT_TRUE(d.log.entries("clipboard.set_text").empty());
    EXPECT_EQ(d.desktop.clipboard_text().value(), "old");
  }
  {
    UiDesk d;
    bool hidden = false;
    // The flag is written on drive's worker thread and read after drive has joined it, so it needs
    // no lock.
    auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, text, [&] { hidden = true; }); });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), refusal);
    EXPECT_FALSE(hidden);
    EXPECT_TRUE(d.log.entries("clipboard.set_text").empty());
    EXPECT_EQ(d.elapsed_ms(), 0);
  }
}

// Here the write throws instead of returning an error. The exception must come back as an ordinary
// error with the "task failed: " prefix and must not escape the call.
TEST(TextInsertion, ATextStepThatDoesNotCompleteStopsBeforeAnythingElse) {
  UiDesk d;
  d.desktop.user_sets_clipboard_text("old");
  d.on_op = [](const json& op) {
    if (op["op"] == "clipboard.set_text") throw std::runtime_error("clipboard owner vanished");
  };
  bool hidden = false;
  auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "new", [&] { hidden = true; }); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "task failed: clipboard owner vanished");
  EXPECT_FALSE(hidden);
  EXPECT_TRUE(d.log.entries("key").empty());
  // The entry is recorded before on_op throws, so the broken write counts as one. A second entry
  // would mean that a restore was tried.
  EXPECT_EQ(d.log.entries("clipboard.set_text").size(), 1u);
  EXPECT_EQ(d.elapsed_ms(), 0);
}

// With `false` the desk makes no runtime and env.runtime is null. The result and the 600 + 300 ms
// of waiting are the same as with one.
TEST(TextInsertion, RunsOnTheCallingThreadWithoutARuntime) {
  UiDesk d(false);
  d.desktop.user_sets_clipboard_text("old");
  auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "x"}}); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(d.desktop.clipboard_text().value(), "old");
  EXPECT_EQ(d.elapsed_ms(), 900);
}

// "XTerm2" shows that starting with a terminal's name is not enough, and an empty class name falls
// back to Control+V like any ordinary application.
TEST(PasteChord, TerminalsGetTheirOwnPasteChord) {
  const std::pair<std::string_view, PasteChord> cases[] = {
      {"XTerm", PasteChord::shift_insert},           {"uxterm", PasteChord::shift_insert},
      {"URxvt", PasteChord::shift_insert},           {"st-256color", PasteChord::shift_insert},
      {"Gnome-terminal", PasteChord::control_shift_v}, {"konsole", PasteChord::control_shift_v},
      {"Xfce4-terminal", PasteChord::control_shift_v}, {"Tilix", PasteChord::control_shift_v},
      {"Terminator", PasteChord::control_shift_v},   {"kitty", PasteChord::control_shift_v},
      {"Firefox", PasteChord::control_v},            {"Zenity", PasteChord::control_v},
      {"XTerm2", PasteChord::control_v},             {"", PasteChord::control_v},
  };
  for (const auto& [class_name, chord] : cases) EXPECT_EQ(paste_chord_for_class(class_name), chord) << class_name;
  // Every X11 terminal the program knows gets a terminal's chord.
  for (const auto terminal : X11_TERMINAL_WINDOW_CLASSES)
    EXPECT_NE(paste_chord_for_class(terminal), PasteChord::control_v) << terminal;
}

// The window in front once the overlay is hidden: `class_name`, as window 9.
void front_window(UiDesk& d, std::string class_name) {
  WindowInfo w = titled_window(9, "user@host: ~");
  // The title is the same for every caller, so the class name alone decides which chord is sent.
  w.class_name = std::move(class_name);
  d.desktop.set_windows({w});
  d.desktop.set_foreground(9);
}

TEST(TextInsertion, IntoATerminalEachEntryPointSendsTheTerminalsChord) {
  // `at_chord` and `at_restore` hold entries without times, because the same lists serve the
  // command and the tool, whose chords come at different moments. No `user_selection` means that
  // nothing was selected beforehand.
  struct Case {
    std::string name;
    std::string class_name;
    std::optional<std::string> user_selection;  // the primary selection before the insertion
    std::vector<json> at_chord;                 // after the settle wait
    std::vector<json> at_restore;
  };
  // Expected together with the chord and not at time 0: the primary selection is taken only once
  // the settle wait is over, just before Shift+Insert.
  const json primary_hello = {{"op", "primary.set_text"}, {"text", "hello"}};
  const Case cases[] = {
      {"xterm: Shift+Insert with the text offered as the primary selection too, whose text comes back",
       "XTerm", "ls -l",
       {primary_hello, key_op(vk::kShift, "down"), key_op(vk::kInsert, "click"), key_op(vk::kShift, "up")},
       {set_text_op("keep me"), {{"op", "primary.set_text"}, {"text", "ls -l"}}}},
      {"xterm with nothing selected: the primary selection is let go again", "XTerm", std::nullopt,
       {primary_hello, key_op(vk::kShift, "down"), key_op(vk::kInsert, "click"), key_op(vk::kShift, "up")},
       {set_text_op("keep me"), {{"op", "primary.clear"}}}},
      {"a VTE terminal: Control+Shift+V, the primary selection untouched", "Gnome-terminal", "ls -l",
       {key_op(vk::kControl, "down"), key_op(vk::kShift, "down"), key_op("v", "click"), key_op(vk::kShift, "up"),
        key_op(vk::kControl, "up")},
       {set_text_op("keep me")}},
  };
  for (const auto& c : cases) {
    for (const bool tool : {false, true}) {
      SCOPED_TRACE(c.name + (tool ? " (tool)" : " (command)"));
      UiDesk d;
      front_window(d, c.class_name);
      d.desktop.user_sets_clipboard_text("keep me");
      if (c.user_selection) d.desktop.user_selects_primary(c.user_selection, 9);
      // The restore comes 300 ms later on both paths, so at 900 for the tool and 800 for the
      // command.
      const std::int64_t chord_at_ms = tool ? 600 : 500;
      if (tool) {
        auto answer = d.drive([&] { return insert_at_cursor_tool(d.env, {{"text", "hello"}}); });
        ASSERT_TRUE(answer.has_value()) << answer.error();
      } else {
        // No hiding callback is given, so the command's timeline differs from the tool's in its
        // times only.
        auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "hello", {}); });
        ASSERT_TRUE(done.has_value()) << done.error();
      }
      std::vector<json> expected{at(0, set_text_op("hello"))};
      for (const auto& op : c.at_chord) expected.push_back(at(chord_at_ms, op));
      // The order counts here: the clipboard is put back first, then the primary selection.
      for (const auto& op : c.at_restore) expected.push_back(at(chord_at_ms + 300, op));
      EXPECT_EQ(d.timeline(), expected);
      EXPECT_EQ(d.desktop.clipboard_text().value(), "keep me");
      // Holds for all three cases: the old selection was written back, cleared to nothing, or
      // never touched.
      EXPECT_EQ(d.desktop.primary_peek(), c.user_selection);
    }
  }
}

TEST(TextInsertion, APrimarySelectionThatCannotBeTakenPastesNothingAndPutsTheClipboardBack) {
  // Shift+Insert would paste whatever the primary selection holds.
  UiDesk d;
  front_window(d, "URxvt");
  d.desktop.user_sets_clipboard_text("keep me");
  d.desktop.user_selects_primary("someone else's words", 9);
  // The refusal comes after the settle wait, when the clipboard already holds the new text and the
  // overlay is hidden.
  d.desktop.failures().set("primary.set_text", "Another program kept the primary selection", 1);
  auto done = d.drive([&] { return insert_text(d.desktop, d.clock, d.env.runtime, "hello", [&] { d.note("overlay.hide"); }); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Another program kept the primary selection");
  EXPECT_TRUE(d.log.entries("key").empty());
  // The restore comes at 500 and not at 800: no chord was sent, so there is no paste to wait for.
  EXPECT_EQ(d.timeline(), (std::vector<json>{at(0, set_text_op("hello")), at(0, {{"op", "overlay.hide"}}),
                                             at(500, set_text_op("keep me"))}));
  EXPECT_EQ(d.desktop.primary_peek(), "someone else's words");
}

// The explicit `-> int` gives the throwing step a value type, since its body returns nothing. The
// last step runs with a null runtime and throws an int, which carries no message, so the text
// falls back to "unknown error".
TEST(BlockingSteps, WorkThatThrowsBecomesItsDescription) {
  Runtime runtime(RuntimeOptions{1, 2, std::chrono::seconds(1)});
  auto value = run_blocking_step(&runtime, [] { return 7; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  auto thrown = run_blocking_step(&runtime, []() -> int { throw std::logic_error("bad state"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "task failed: bad state");
  auto odd = run_blocking_step(nullptr, [] { throw 5; });
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "task failed: unknown error");
}

}  // namespace
}  // namespace nimbrel
