#include "context/clipboard_snapshot.h"

#include "base/log.h"
#include "base/text.h"
#include "context/desktop_context.h"
#include "context/selected_text.h"
#include "platform/keys.h"
#include "platform/window_classes.h"
#include "setup/clipboard_baseline.h"

namespace nimbrel {

namespace {

std::optional<std::string> read_text(Desktop& desktop) {
  auto text = desktop.clipboard_text();
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::optional<RgbaImage> read_image(Desktop& desktop) {
  auto image = desktop.clipboard_image();
  if (!image || !*image) return std::nullopt;
  return std::move(**image);
}

void log_restore_failure(const std::string& why) {
  log_line("clipboard", "could not restore previous contents: {}", why);
}

// Puts the snapshot back: its text exactly as saved, else its image, else an
// empty clipboard.
void put_back(Desktop& desktop, const ClipboardSnapshot& snapshot) {
  Result<void> written;
  if (snapshot.text) {
    written = snapshot.secret ? desktop.set_clipboard_secret_text(*snapshot.text)
                              : desktop.set_clipboard_text(*snapshot.text);
  } else if (snapshot.image) {
    written = desktop.set_clipboard_image(*snapshot.image);
  } else {
    written = desktop.clear_clipboard();
  }
  if (!written) log_restore_failure(written.error());
}

}  // namespace

bool is_terminal_window_class(std::string_view class_name) {
  return window_class_in(class_name, TERMINAL_WINDOW_CLASSES) ||
         window_class_in(class_name, X11_TERMINAL_WINDOW_CLASSES);
}

namespace {

// The user's window in front, when it is a terminal.
std::optional<WindowId> terminal_in_front(Desktop& desktop, std::optional<WindowId> front) {
  if (!front) return std::nullopt;
  auto info = desktop.window_info(*front);
  if (!info || info->class_name.empty() || !is_terminal_window_class(info->class_name)) return std::nullopt;
  return front;
}

// A terminal's selection is the primary selection, while the terminal holds
// it (otherwise it is some other program's). A password stays out.
std::optional<std::string> terminal_selection(Desktop& desktop, WindowId terminal) {
  if (!desktop.primary_held_by(terminal)) return std::nullopt;
  auto text = desktop.primary_text();
  if (!text || !*text || desktop.primary_text_secret()) return std::nullopt;
  return std::move(**text);
}

// Whether the chord may be sent: not over content we could not put back
// (files, other formats), not into a terminal, which would take it as input,
// and only to the user's window in front.
bool may_send_copy_chord(Desktop& desktop, const ClipboardSnapshot& snapshot, std::optional<WindowId> front,
                         bool terminal) {
  if (!snapshot.text && !snapshot.image && desktop.clipboard_format_count() >= 1) return false;
  if (terminal) return false;
  return desktop.foreground_window() == front;
}

}  // namespace

ClipboardSnapshot snapshot_clipboard(Desktop& desktop, const Clock& clock) {
  return snapshot_clipboard(desktop, clock, user_foreground_window(desktop));
}

ClipboardSnapshot snapshot_clipboard(Desktop& desktop, const Clock& clock, std::optional<WindowId> front) {
  ClipboardSnapshot snapshot;
  snapshot.text = read_text(desktop);
  if (snapshot.text) snapshot.secret = desktop.clipboard_text_secret();
  if (!snapshot.text) snapshot.image = read_image(desktop);
  snapshot.sequence = desktop.clipboard_change_count();

  const auto terminal = terminal_in_front(desktop, front);
  if (terminal) snapshot.terminal_selection = terminal_selection(desktop, *terminal);
  if (may_send_copy_chord(desktop, snapshot, front, terminal.has_value())) {
    // Ctrl+Insert rather than Ctrl+C: terminals and editors that bind Ctrl+C
    // to something else still copy with it. Each step is tried even if one
    // fails.
    const KeyStep chord[] = {{Key::vk(vk::kControl), Press::down},
                             {Key::vk(vk::kInsert), Press::down},
                             {Key::vk(vk::kInsert), Press::up},
                             {Key::vk(vk::kControl), Press::up}};
    (void)desktop.send_keys(chord);
  }
  snapshot.copy_sent_at = clock.steady_now();
  return snapshot;
}

bool accept_selection(std::string_view text) {
  if (text.size() < 4) return false;
  if (text.front() == '[' || text.front() == '{') return false;
  const bool has_space = text.find_first_of(" \n") != std::string_view::npos;
  if (has_space) return true;
  const bool is_address = text.starts_with("http://") || text.starts_with("https://");
  const bool has_separator = text.find_first_of("/\\") != std::string_view::npos;
  return !is_address && (has_separator || text.size() <= 60);
}

std::optional<std::string> take_selection(Desktop& desktop, Clock& clock, ClipboardSnapshot snapshot) {
  clock.sleep_until(snapshot.copy_sent_at + kCopyWait);

  auto current = read_text(desktop);
  // A password copied from a password manager is not something the user
  // selected for the assistant.
  if (current && desktop.clipboard_text_secret()) current.reset();
  const auto now = desktop.clipboard_change_count();

  std::optional<std::string> saved_trimmed;
  if (snapshot.text) saved_trimmed = std::string(trim(*snapshot.text));

  const bool changed = now != snapshot.sequence;
  if (changed) put_back(desktop, snapshot);

  std::optional<std::string> selection;
  if (current) {
    std::string trimmed(trim(*current));
    if (changed || trimmed != clipboard_baseline().text) selection = std::move(trimmed);
  }
  if (snapshot.terminal_selection) selection = std::string(trim(*snapshot.terminal_selection));
  // The baseline moves on to what the clipboard held before the chord, so the
  // same copied text is not offered again at the next shake. The baseline
  // cell records the clipboard as it stands, which after the put-back above
  // (or with an unchanged clipboard) is the snapshot's text. A password never
  // becomes the baseline.
  if (saved_trimmed && !snapshot.secret) remember_clipboard_baseline(desktop);

  if (selection && !accept_selection(*selection)) selection.reset();
  store_selected_text(selection);
  return selection;
}

SavedClipboard save_clipboard(Desktop& desktop) {
  if (auto files = desktop.clipboard_files(); files && *files && !(*files)->empty())
    return SavedFileList{std::move(**files)};
  if (auto text = read_text(desktop)) return SavedText{std::move(*text), desktop.clipboard_text_secret()};
  if (auto image = read_image(desktop)) return SavedImage{std::move(*image)};
  return SavedEmpty{};
}

void restore_clipboard(Desktop& desktop, SavedClipboard saved) {
  Result<void> written;
  if (auto* files = std::get_if<SavedFileList>(&saved)) {
    written = desktop.set_clipboard_files(files->paths);
  } else if (auto* text = std::get_if<SavedText>(&saved)) {
    written = text->secret ? desktop.set_clipboard_secret_text(text->text) : desktop.set_clipboard_text(text->text);
  } else if (auto* image = std::get_if<SavedImage>(&saved)) {
    written = desktop.set_clipboard_image(image->image);
  } else {
    return;
  }
  if (!written) log_restore_failure(written.error());
}

}  // namespace nimbrel
