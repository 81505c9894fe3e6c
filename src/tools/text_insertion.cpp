#include "tools/text_insertion.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "context/clipboard_snapshot.h"
#include "platform/keys.h"
#include "platform/window_classes.h"
#include "tools/ui_tools.h"

namespace nimbrel {

using nlohmann::json;

namespace {

// What the primary selection held before a paste through it.
struct SavedPrimary {
  std::optional<std::string> text;
  bool secret = false;
};

PasteChord chord_for_window_in_front(Desktop& desktop) {
  auto front = desktop.foreground_window();
  if (!front) return PasteChord::control_v;
  auto info = desktop.window_info(*front);
  return info ? paste_chord_for_class(info->class_name) : PasteChord::control_v;
}

// Saves the primary selection and puts the text there. A primary selection
// that cannot be taken is the answer: the chord would paste whatever it
// holds.
Result<SavedPrimary> offer_as_primary(Desktop& desktop, const std::string& text) {
  SavedPrimary saved;
  if (auto held = desktop.primary_text(); held && *held) {
    saved.text = std::move(**held);
    saved.secret = desktop.primary_text_secret();
  }
  if (auto taken = desktop.set_primary_text(text, false); !taken) return fail(taken.error());
  return saved;
}

void restore_primary(Desktop& desktop, const SavedPrimary& saved) {
  auto written = saved.text ? desktop.set_primary_text(*saved.text, saved.secret) : desktop.clear_primary();
  if (!written) log_line("clipboard", "could not restore the previous primary selection: {}", written.error());
}

// The steps common to both entry points; `hide_overlay` may be empty.
Result<void> insert(Desktop& desktop, Clock& clock, Runtime* runtime, const std::string& text,
                    const std::function<void()>& hide_overlay, std::chrono::milliseconds settle) {
  // The paste stands in for typing: the same rule for the text applies, and
  // a refused text touches neither the clipboard nor the overlay.
  if (auto typable = check_typed_text(text); !typable) return typable;
  auto saved = run_blocking_step(runtime, [&desktop] { return save_clipboard(desktop); })
                   .value_or(SavedClipboard{SavedEmpty{}});

  // A clipboard that cannot be written still holds what it held, perhaps a
  // password: nothing is pasted, and the clipboard's own text is the answer.
  auto placed = run_blocking_step(runtime, [&desktop, copy = text] { return desktop.set_clipboard_text(copy); });
  if (!placed) return fail(placed.error());
  if (!*placed) return *placed;

  if (hide_overlay) hide_overlay();
  clock.sleep_for(settle);

  // The window the focus has settled in decides the chord.
  const auto chord = run_blocking_step(runtime, [&desktop] { return chord_for_window_in_front(desktop); })
                         .value_or(PasteChord::control_v);
  std::optional<SavedPrimary> primary;
  if (chord == PasteChord::shift_insert) {
    auto offered = run_blocking_step(runtime, [&desktop, &text] { return offer_as_primary(desktop, text); });
    if (!offered || !*offered) {
      (void)run_blocking_step(runtime, [&desktop, saved = std::move(saved)]() mutable {
        restore_clipboard(desktop, std::move(saved));
      });
      return fail(offered ? offered->error() : offered.error());
    }
    primary = std::move(**offered);
  }

  auto pasted = run_blocking_step(runtime, [&desktop, chord] { return paste_chord(desktop, chord); });
  if (!pasted) return fail(pasted.error());
  if (!*pasted) return *pasted;  // the inserted text stays on the clipboard

  clock.sleep_for(kPasteSettle);
  (void)run_blocking_step(runtime, [&desktop, saved = std::move(saved), primary = std::move(primary)]() mutable {
    restore_clipboard(desktop, std::move(saved));
    if (primary) restore_primary(desktop, *primary);
  });
  return {};
}

}  // namespace

PasteChord paste_chord_for_class(std::string_view class_name) {
  if (window_class_in(class_name, X11_XTERM_FAMILY_CLASSES)) return PasteChord::shift_insert;
  if (window_class_in(class_name, X11_TERMINAL_WINDOW_CLASSES)) return PasteChord::control_shift_v;
  return PasteChord::control_v;
}

Result<void> paste_chord(Desktop& desktop, PasteChord chord) {
  std::vector<Key> modifiers{Key::vk(vk::kControl)};
  Key key = Key::of_char(U'v');
  if (chord == PasteChord::control_shift_v) modifiers.push_back(Key::vk(vk::kShift));
  if (chord == PasteChord::shift_insert) {
    modifiers = {Key::vk(vk::kShift)};
    key = Key::vk(vk::kInsert);
  }
  InputSimulator input(desktop);
  for (const auto& modifier : modifiers) {
    // Modifiers already down are let go when the simulator is discarded.
    if (auto down = input.key(modifier, Press::down); !down) return down;
  }
  auto clicked = input.key(key, Press::click);
  Result<void> released;
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    if (auto up = input.key(*it, Press::up); !up && released) released = std::move(up);
  }
  if (!clicked) return clicked;
  return released;
}

Result<void> insert_text(Desktop& desktop, Clock& clock, Runtime* runtime, std::string text,
                         const std::function<void()>& hide_overlay) {
  return insert(desktop, clock, runtime, text, hide_overlay, kInsertCommandSettle);
}

ToolAnswer insert_at_cursor_tool(ToolEnv& env, const json& args) {
  const std::string text = text_arg(args, "text", "");
  if (auto inserted = insert(env.desktop, env.clock, env.runtime, text, {}, kInsertToolSettle); !inserted) {
    return std::unexpected(inserted.error());
  }
  json answer = json::object();
  answer["inserted"] = text.size();
  answer["success"] = true;
  return answer;
}

}  // namespace nimbrel
