#include "tools/text_insertion.h"

#include <utility>

#include "context/clipboard_snapshot.h"
#include "platform/keys.h"
#include "tools/ui_tools.h"

namespace nimbrel {

using nlohmann::json;

namespace {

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

  auto pasted = run_blocking_step(runtime, [&desktop] { return paste_chord(desktop); });
  if (!pasted) return fail(pasted.error());
  if (!*pasted) return *pasted;  // the inserted text stays on the clipboard

  clock.sleep_for(kPasteSettle);
  (void)run_blocking_step(runtime, [&desktop, saved = std::move(saved)]() mutable {
    restore_clipboard(desktop, std::move(saved));
  });
  return {};
}

}  // namespace

Result<void> paste_chord(Desktop& desktop) {
  InputSimulator input(desktop);
  if (auto down = input.key(Key::vk(vk::kControl), Press::down); !down) return down;
  auto clicked = input.key(Key::of_char(U'v'), Press::click);
  auto released = input.key(Key::vk(vk::kControl), Press::up);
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
