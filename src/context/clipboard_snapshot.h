#pragma once
// Taking the user's selection by copying it: save the clipboard, send the copy
// chord (Ctrl+Insert) to the window in front, read the clipboard a moment
// later, put the saved content back, and decide whether the copied text counts
// as a selection. A terminal gets no chord: its selection is read from the
// primary selection instead, when the terminal holds it. Also the
// save/restore pair that text insertion uses around its paste.
//
// Every clipboard and key request goes through the desktop seam; nothing here
// fails towards the caller.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/desktop.h"
#include "runtime/clock.h"

namespace nimbrel {

// What was on the clipboard before the copy chord of a shake.
struct ClipboardSnapshot {
  std::optional<std::string> text;  // as read, untrimmed
  bool secret = false;              // the text is marked secret by a password manager
  std::optional<RgbaImage> image;   // read only when there was no text
  std::uint64_t sequence = 0;       // the clipboard change counter after the reads
  // With a terminal in front: the primary selection's text when that
  // terminal holds it and no password manager marked it secret (untrimmed).
  std::optional<std::string> terminal_selection;
  // When the copy chord was sent (when it would have been, if it was not):
  // the copy wait counts from here, so work done meanwhile is not added to it.
  Clock::SteadyTime copy_sent_at{};
};

// What text insertion saved before pasting: a non-empty file list, else the
// text, else the image, else nothing.
struct SavedFileList {
  std::vector<std::string> paths;
};
struct SavedText {
  std::string text;
  bool secret = false;  // put back marked secret, as it was found
};
struct SavedImage {
  RgbaImage image;
};
struct SavedEmpty {};
using SavedClipboard = std::variant<SavedFileList, SavedText, SavedImage, SavedEmpty>;

// Window classes of terminals, in front of which no copy chord is sent
// (compared ignoring ASCII case): these, and the X11 terminal classes that
// the control safety rules know (X11_TERMINAL_WINDOW_CLASSES).
inline constexpr std::array<std::string_view, 6> TERMINAL_WINDOW_CLASSES = {
    "PuTTY", "mintty", "ConsoleWindowClass", "VirtualConsoleClass", "CASCADIA_HOSTING_WINDOW_CLASS",
    "org.wezfurlong.wezterm"};

// How long the copied selection is given to arrive on the clipboard.
inline constexpr std::chrono::milliseconds kCopyWait{150};

bool is_terminal_window_class(std::string_view class_name);

// Saves the clipboard and, unless the clipboard holds only kinds we cannot
// put back or a terminal is in front, sends Ctrl+Insert to the window in
// front, noting the moment on `clock`. The chord goes only to `front`, the
// user's window in front (user_foreground_window): while the keyboard is
// with another window (one of this program's), none is sent. With a terminal
// as `front`, reads its selection from the primary selection instead.
ClipboardSnapshot snapshot_clipboard(Desktop& desktop, const Clock& clock, std::optional<WindowId> front);
ClipboardSnapshot snapshot_clipboard(Desktop& desktop, const Clock& clock);

// The filter on a trimmed selection: true when it is kept.
bool accept_selection(std::string_view trimmed);

// The selection steps of a shake's context gathering: waits on `clock` until
// kCopyWait has passed since the chord was sent, reads the copied text, restores the snapshot when the clipboard
// changed, compares with and moves the clipboard baseline, filters the text
// and stores the result as the last selected text (absent included). A
// terminal's selection, when the snapshot has one, takes the copied text's
// place. Text a password manager marked secret is no selection; it is put
// back with its mark and never becomes the baseline.
std::optional<std::string> take_selection(Desktop& desktop, Clock& clock, ClipboardSnapshot snapshot);

// Text insertion's pair around its paste.
SavedClipboard save_clipboard(Desktop& desktop);
void restore_clipboard(Desktop& desktop, SavedClipboard saved);

}  // namespace nimbrel
