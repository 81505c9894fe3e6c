#pragma once
// Text insertion: pastes a text into whatever window has the keyboard focus
// the way a user would. The clipboard is saved, the text put on it, the paste
// chord sent, and the saved content put back a moment later. The chord is the
// one the window in front pastes with: Control+V, but Control+Shift+V in a
// terminal, and Shift+Insert in one of the xterm family, which pastes the
// primary selection: the text then goes there too, and the primary selection
// is put back as well. The clipboard and key steps run one after another on
// the blocking pool.
// When the text cannot be put on the clipboard nothing is pasted (the
// clipboard still holds its old content) and the clipboard's error is the
// answer.
//
// Two entry points: the insert_text command of the overlay's Insert action,
// which hides the overlay itself so the focus falls back to the application
// below, and the insert_at_cursor tool of the agent loop, whose overlay the
// tool run step has already hidden.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/desktop.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "tools/tool_args.h"

namespace nimbrel {

// Waits before the chord, for the focus to settle in the target window.
inline constexpr std::chrono::milliseconds kInsertCommandSettle{500};
inline constexpr std::chrono::milliseconds kInsertToolSettle{600};
// Wait after the chord, so the target has read the clipboard before it is
// put back.
inline constexpr std::chrono::milliseconds kPasteSettle{300};

enum class PasteChord { control_v, control_shift_v, shift_insert };

// The chord that pastes into a window of this class.
PasteChord paste_chord_for_class(std::string_view class_name);

// The modifiers down in order, click the key (of the character v, or
// Insert), the modifiers up in reverse order. The releases are sent also
// when the click failed; the click's error then wins.
Result<void> paste_chord(Desktop& desktop, PasteChord chord = PasteChord::control_v);

// The body of the insert_text command. `hide_overlay` hides the overlay
// window (after the text is on the clipboard). `runtime` may be null: the
// steps then run on the calling thread.
Result<void> insert_text(Desktop& desktop, Clock& clock, Runtime* runtime, std::string text,
                         const std::function<void()>& hide_overlay);

// The insert_at_cursor tool: {"inserted": byte length, "success": true}.
ToolAnswer insert_at_cursor_tool(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel
