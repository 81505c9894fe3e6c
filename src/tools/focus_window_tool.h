#pragma once
// The focus_window tool: brings to the front the first visible window, front
// to back, whose title contains a text regardless of letter case, and
// remembers it as LAST_FOCUSED_WINDOW so that click_at, type_text and
// press_key raise it again before they act (bring_window_to_front).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/desktop.h"
#include "tools/tool_args.h"

namespace nimbrel {

// The pause after raising, so the window has the focus when the tool answers.
inline constexpr std::chrono::milliseconds kFocusSettle{350};
// Titles take part in the match up to this many UTF-16 code units.
inline constexpr std::size_t kTitleUnits = 511;

// The part of a window title that the search compares: its first kTitleUnits
// UTF-16 units (a character cut in half becomes U+FFFD), lower-cased.
std::string comparable_title(std::string_view title);

// Blocking: finds, raises and remembers the window. Fails with
// "No visible window containing '{title}'" when none matches.
Result<void> focus_window_by_title(Desktop& desktop, std::string_view title);

// Brings a window to the front, restoring it when minimised. Never fails; a
// window that is gone is left alone.
void raise_window(Desktop& desktop, WindowId window);

// Raises the remembered window, if any. Never fails.
void bring_window_to_front(Desktop& desktop);

ToolAnswer focus_window_tool(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel
