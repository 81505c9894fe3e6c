// The selection taken by copying it: which clipboards get the copy chord, what
// counts as a selection, what is put back, and how the baseline keeps an old
// copy from being offered twice.
#include <gtest/gtest.h>

#include "context/selected_text.h"
#include "context_support.h"
#include "platform/keys.h"
#include "platform/window_classes.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::ContextDesk;

// One pixel is enough, because the log entry for a restored image is compared by its width and
// height.
RgbaImage tiny_image() { return RgbaImage{1, 1, {1, 2, 3, 4}}; }

// A terminal of this class in front as window 7, with "old text" on the
// clipboard since the last shake.
void terminal_in_front(FakeDesktop& d, std::string class_name) {
  // The text is set before the baseline is taken, so it counts as already known and cannot pass
  // for a fresh copy.
  d.user_sets_clipboard_text("old text");
  remember_clipboard_baseline(d);
  d.set_windows({testing::window(7, "user@host: ~", 0, std::move(class_name))});
  d.set_foreground(7);
}

// Control goes down first and up last, so it is held for the whole of the Insert press. The
// comparison is exact, so a missing release or an extra key fails.
const std::vector<json> kChord = {
    {{"op", "key"}, {"key", vk::kControl}, {"press", "down"}},
    {{"op", "key"}, {"key", vk::kInsert}, {"press", "down"}},
    {{"op", "key"}, {"key", vk::kInsert}, {"press", "up"}},
    {{"op", "key"}, {"key", vk::kControl}, {"press", "up"}},
};

// One shake: the state before it, what happens to the clipboard while the copy is awaited, and the
// results expected afterwards.
struct ShakeCase {
  std::string name;
  std::function<void(FakeDesktop&)> before;       // clipboard and windows before the shake
  std::function<void(FakeDesktop&)> during_wait;  // the application serving the chord, or another program
  bool chord;
  // Empty both when nothing was selected and when the text was found but refused.
  std::optional<std::string> selection;
  // The list is complete, so an empty one means the clipboard was not written at all. Changes made
  // through the user_ calls are not logged as writes.
  std::vector<json> writes;  // clipboard.* operations, in order
};

// Each case runs the same sequence of snapshot, wait and selection, and checks four things: the
// keys sent, the returned selection, the cached selection and the clipboard writes.
TEST(ClipboardSelection, ShakeScenarios) {
  const ShakeCase cases[] = {
      {"empty clipboard: the copy becomes the selection and the clipboard is cleared again",
       [](FakeDesktop&) {}, [](FakeDesktop& d) { d.user_sets_clipboard_text("  hello world \n"); }, true,
       "hello world", {{{"op", "clipboard.clear"}}}},
      {"files only: no chord, no selection, nothing written",
       [](FakeDesktop& d) { d.user_sets_clipboard_files(std::vector<std::string>{"/tmp/a.txt"}); }, nullptr, false,
       std::nullopt, {}},
      {"image only: the chord's text is the selection and the image goes back",
       [](FakeDesktop& d) { d.user_sets_clipboard_image(tiny_image()); },
       [](FakeDesktop& d) { d.user_sets_clipboard_text("picked words"); }, true, "picked words",
       {{{"op", "clipboard.set_image"}, {"width", 1}, {"height", 1}}}},
      {"terminal in front, in any letter case: no chord and no fresh copy",
       [](FakeDesktop& d) {
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
         d.set_windows({testing::window(7, "shell", 0, "pUtTy")});
         d.set_foreground(7);
       },
       nullptr, false, std::nullopt, {}},
      {"an X11 terminal in front: no chord, so nothing reaches its shell",
       [](FakeDesktop& d) {
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
         d.set_windows({testing::window(7, "user@host: ~", 0, "XTerm")});
         d.set_foreground(7);
       },
       nullptr, false, std::nullopt, {}},
      {"an xterm holding the primary selection: that is its selection, read without any key",
       [](FakeDesktop& d) {
         // Window 7 is both in front and the holder of the selection. The text comes back trimmed,
         // and no chord or clipboard write takes place.
         terminal_in_front(d, "XTerm");
         d.user_selects_primary("  ls -l /tmp\n", 7);
       },
       nullptr, false, "ls -l /tmp", {}},
      {"a VTE terminal's selection the same way, over text copied since the last shake",
       [](FakeDesktop& d) {
         terminal_in_front(d, "Gnome-terminal");
         // Set after the baseline, this text would count as a fresh copy by itself; the terminal's
         // primary selection takes precedence over it.
         d.user_sets_clipboard_text("fresh copy here");
         d.user_selects_primary("make install", 7);
       },
       nullptr, false, "make install", {}},
      {"the primary selection held by another window is not the terminal's",
       [](FakeDesktop& d) {
         terminal_in_front(d, "XTerm");
         // Window 8 holds the selection while window 7 is in front, so it is passed over. The
         // clipboard still equals the baseline and offers nothing either.
         d.user_selects_primary("words in the editor", 8);
       },
       nullptr, false, std::nullopt, {}},
      {"a password in the terminal's primary selection is no selection",
       [](FakeDesktop& d) {
         terminal_in_front(d, "XTerm");
         d.user_selects_primary("correct horse battery", 7, /*secret=*/true);
       },
       nullptr, false, std::nullopt, {}},
      {"the terminal's selection passes the same filter",
       [](FakeDesktop& d) {
         terminal_in_front(d, "URxvt");
         d.user_selects_primary("https://example.com/page", 7);
       },
       nullptr, false, std::nullopt, {}},
      {"an application that is no terminal gets the chord; its primary selection is not read",
       [](FakeDesktop& d) {
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
         d.set_windows({testing::window(7, "Editor", 0, "Gedit")});
         d.set_foreground(7);
         // Were the primary selection read for this window, these words would be returned instead
         // of nothing.
         d.user_selects_primary("primary words", 7);
       },
       nullptr, true, std::nullopt, {}},
      {"nothing selected and nothing copied: no selection, nothing written",
       [](FakeDesktop& d) {
         // The clipboard equals the baseline and the chord leaves it alone, so there is neither
         // anything to offer nor anything to put back.
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
       },
       nullptr, true, std::nullopt, {}},
      {"text copied since the last shake counts although the chord changed nothing",
       [](FakeDesktop& d) {
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
         // The text differs from the baseline, which is enough to make it the selection. As the
         // chord changed nothing, nothing is written back.
         d.user_sets_clipboard_text("fresh copy here");
       },
       nullptr, true, "fresh copy here", {}},
      {"another program's change counts and the saved text is written back untrimmed",
       [](FakeDesktop& d) {
         // The blanks and the line break must survive the round trip: trimming applies to the
         // selection and not to the saved contents.
         d.user_sets_clipboard_text(" saved \n");
         remember_clipboard_baseline(d);
       },
       [](FakeDesktop& d) { d.user_sets_clipboard_text("from elsewhere"); }, true, "from elsewhere",
       {{{"op", "clipboard.set_text"}, {"text", " saved \n"}}}},
      {"a password manager's text is no selection, though copied since the last shake",
       [](FakeDesktop& d) {
         d.user_sets_clipboard_text("old text");
         remember_clipboard_baseline(d);
         // Without the secret mark this would be the same situation as a fresh copy and would be
         // offered.
         d.user_sets_clipboard_secret_text("correct horse battery");
       },
       nullptr, true, std::nullopt, {}},
      {"the chord's copy counts over a password, which goes back still marked secret",
       [](FakeDesktop& d) { d.user_sets_clipboard_secret_text("correct horse battery"); },
       [](FakeDesktop& d) { d.user_sets_clipboard_text("picked words"); }, true, "picked words",
       {{{"op", "clipboard.set_text"}, {"text", "correct horse battery"}, {"secret", true}}}},
      {"a password manager's text arriving during the wait is no selection either",
       [](FakeDesktop& d) { d.user_sets_clipboard_text("keep"); },
       [](FakeDesktop& d) { d.user_sets_clipboard_secret_text("correct horse battery"); }, true, std::nullopt,
       {{{"op", "clipboard.set_text"}, {"text", "keep"}}}},
      {"a copied web address alone is filtered out but still put back",
       [](FakeDesktop& d) { d.user_sets_clipboard_text("keep"); },
       [](FakeDesktop& d) { d.user_sets_clipboard_text("https://example.com/page"); }, true, std::nullopt,
       {{{"op", "clipboard.set_text"}, {"text", "keep"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextDesk desk;
    // The baseline is reached through free functions and not through the desk, so it outlives a
    // case. It is taken again here from a clipboard without text.
    desk.desktop.user_sets_clipboard_text(std::nullopt);
    remember_clipboard_baseline(desk.desktop);
    c.before(desk.desktop);
    // A leftover value shows whether a shake without a selection empties the cache instead of
    // leaving the old text there.
    store_selected_text("stale");
    // Clearing the log after the setup leaves only what the shake itself does.
    desk.log.clear();

    auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
    // The keys are checked before take_selection() runs, since the snapshot is the step that saves
    // the clipboard and sends the chord.
    EXPECT_EQ(desk.ops("key"), c.chord ? kChord : std::vector<json>{});
    auto selection = desk.during_copy_wait([&] { return take_selection(desk.desktop, desk.clock, snapshot); },
                                           [&] {
                                             // Many cases leave this function empty, and calling
                                             // an empty std::function throws.
                                             if (c.during_wait) c.during_wait(desk.desktop);
                                           });
    EXPECT_EQ(selection, c.selection);
    EXPECT_EQ(cached_selected_text(), c.selection);
    EXPECT_EQ(desk.ops("clipboard."), c.writes);
  }
}

TEST(ClipboardSelection, SameCopyIsOfferedOnceThenTheBaselineHasMovedOn) {
  ContextDesk desk;
  desk.desktop.user_sets_clipboard_text("before");
  remember_clipboard_baseline(desk.desktop);
  // mintty is a terminal, so no chord is sent and the text can only be found by comparing the
  // clipboard with the baseline.
  desk.desktop.set_windows({testing::window(3, "term", 0, "mintty")});
  desk.desktop.set_foreground(3);
  desk.desktop.user_sets_clipboard_text("copied in the terminal");

  for (auto expected : {std::optional<std::string>("copied in the terminal"), std::optional<std::string>()}) {
    auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
    auto selection =
        desk.during_copy_wait([&] { return take_selection(desk.desktop, desk.clock, snapshot); }, nullptr);
    // The first shake offers the copy and moves the baseline to it. In the second the clipboard
    // equals the baseline, so nothing is offered.
    EXPECT_EQ(selection, expected);
  }
  EXPECT_EQ(clipboard_baseline().text, "copied in the terminal");
}

TEST(ClipboardSelection, APasswordNeverBecomesTheBaseline) {
  ContextDesk desk;
  desk.desktop.user_sets_clipboard_text("old text");
  remember_clipboard_baseline(desk.desktop);
  desk.desktop.user_sets_clipboard_secret_text("correct horse battery");
  // At start-up...
  remember_clipboard_baseline(desk.desktop);
  EXPECT_EQ(clipboard_baseline().text, "old text");
  // ...and at shakes, whether or not the chord changed the clipboard. The
  // password stays marked, so a later shake does not offer it either.
  for (bool copies : {true, false, false}) {
    SCOPED_TRACE(copies);
    auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
    auto selection = desk.during_copy_wait([&] { return take_selection(desk.desktop, desk.clock, snapshot); },
                                           [&] {
                                             if (copies) desk.desktop.user_sets_clipboard_text("picked words");
                                           });
    // Only the first round has a copy made by the chord. After it the password is put back with
    // its mark, and the next two rounds find it and offer nothing.
    EXPECT_EQ(selection, copies ? std::optional<std::string>("picked words") : std::nullopt);
    // The baseline keeps its old value through every round, even though the clipboard holds a
    // different text when the shake ends.
    EXPECT_EQ(clipboard_baseline().text, "old text");
    EXPECT_EQ(desk.desktop.clipboard_text().value(), "correct horse battery");
    EXPECT_TRUE(desk.desktop.clipboard_text_secret());
  }
}

TEST(ClipboardSelection, SameSelectionTwiceWhenTheChordChangesTheClipboardEachTime) {
  ContextDesk desk;
  desk.desktop.user_sets_clipboard_text("mine");
  remember_clipboard_baseline(desk.desktop);
  // A change made during the wait counts by itself. The first shake puts "mine" back, so the
  // second copy of the same words is a change again and is offered again.
  for (int shake = 0; shake < 2; ++shake) {
    auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
    auto selection = desk.during_copy_wait([&] { return take_selection(desk.desktop, desk.clock, snapshot); },
                                           [&] { desk.desktop.user_sets_clipboard_text("same words"); });
    EXPECT_EQ(selection, "same words");
    EXPECT_EQ(desk.desktop.clipboard_text().value(), "mine");
  }
}

TEST(ClipboardSelection, FailedRestoreIsLoggedAndTheShakeGoesOn) {
  ContextDesk desk;
  desk.desktop.user_sets_clipboard_text("mine");
  remember_clipboard_baseline(desk.desktop);
  auto snapshot = snapshot_clipboard(desk.desktop, desk.clock);
  // The failure is set after the snapshot and for one call, so it hits the write that puts "mine"
  // back.
  desk.desktop.failures().set("clipboard.set_text", "clipboard is locked", 1);
  ::testing::internal::CaptureStderr();
  auto selection = desk.during_copy_wait([&] { return take_selection(desk.desktop, desk.clock, snapshot); },
                                         [&] { desk.desktop.user_sets_clipboard_text("some words"); });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(selection, "some words");
  EXPECT_NE(err.find("[clipboard] could not restore previous contents: clipboard is locked\n"), std::string::npos);
}

TEST(ClipboardSelection, Filter) {
  // Text needs at least 4 characters. It is refused when it starts like a JSON array or object or
  // like a web address, though an address later in the text is fine. An unbroken run of 60
  // characters passes and one of 61 does not, unless it contains a slash or backslash; a tab does
  // not help.
  const std::pair<std::string, bool> cases[] = {
      {"abc", false},
      {"abcd", true},
      {"[1, 2, 3] and more", false},
      {"{\"a\": 1}", false},
      {"https://example.com/x", false},
      {"http://example.com", false},
      {"see https://example.com/x", true},
      {std::string(61, 'a'), false},
      {std::string(60, 'a'), true},
      {std::string(30, 'a') + "/" + std::string(30, 'a'), true},
      {std::string(30, 'a') + "\\" + std::string(30, 'a'), true},
      {std::string(30, 'a') + "\t" + std::string(30, 'a'), false},
      {"two\nlines", true},
  };
  for (const auto& [text, kept] : cases) EXPECT_EQ(accept_selection(text), kept) << text;
}

TEST(ClipboardSelection, TerminalClassesIgnoreAsciiCaseOnly) {
  EXPECT_TRUE(is_terminal_window_class("consolewindowclass"));
  EXPECT_TRUE(is_terminal_window_class("ORG.WEZFURLONG.WEZTERM"));
  // The whole name has to match, so a known class with something added to it is not a terminal.
  EXPECT_FALSE(is_terminal_window_class("PuTTY2"));
  // The X11 terminals that the control safety rules know, too.
  for (const auto x11 : X11_TERMINAL_WINDOW_CLASSES) EXPECT_TRUE(is_terminal_window_class(x11)) << x11;
  EXPECT_TRUE(is_terminal_window_class("gnome-terminal"));
  EXPECT_FALSE(is_terminal_window_class("Firefox"));
  EXPECT_FALSE(is_terminal_window_class(""));
}

TEST(SavedClipboard, SaveByPriorityAndRestoreEachKind) {
  ContextDesk desk;
  desk.desktop.user_sets_clipboard_files(std::vector<std::string>{"/a", "/b"});
  auto saved = save_clipboard(desk.desktop);
  ASSERT_TRUE(std::holds_alternative<SavedFileList>(saved));
  // An empty list of files is saved as an empty clipboard, while the empty text further down is
  // still saved as text.
  desk.desktop.user_sets_clipboard_files(std::vector<std::string>{});
  EXPECT_TRUE(std::holds_alternative<SavedEmpty>(save_clipboard(desk.desktop)));
  desk.desktop.user_sets_clipboard_image(tiny_image());
  EXPECT_TRUE(std::holds_alternative<SavedImage>(save_clipboard(desk.desktop)));
  desk.desktop.user_sets_clipboard_text("");
  EXPECT_TRUE(std::holds_alternative<SavedText>(save_clipboard(desk.desktop)));

  desk.log.clear();
  // Restoring the empty state writes nothing here, which is why four calls leave only three
  // entries in the log.
  restore_clipboard(desk.desktop, SavedEmpty{});
  restore_clipboard(desk.desktop, saved);
  restore_clipboard(desk.desktop, SavedText{"t"});
  restore_clipboard(desk.desktop, SavedImage{tiny_image()});
  EXPECT_EQ(desk.ops("clipboard."), (std::vector<json>{
                                        {{"op", "clipboard.set_files"}, {"files", {"/a", "/b"}}},
                                        {{"op", "clipboard.set_text"}, {"text", "t"}},
                                        {{"op", "clipboard.set_image"}, {"width", 1}, {"height", 1}},
                                    }));
}

}  // namespace
}  // namespace nimbrel
