#pragma once
// The screen tools: a screenshot of the primary display, the selection of the
// last shake, and two fixed answers that stand in for pointer and
// active-window tracking, which the assistant does not offer. All run on the
// calling thread; arguments are ignored.
#include <nlohmann/json.hpp>

#include "tools/tool_args.h"

namespace nimbrel::tools {

// {height, image_b64, width}: the display holding (0, 0) as base64 JPEG with
// the JPEG's own size; "Failed to capture screenshot. Check display
// permissions." when nothing could be captured or encoded.
ToolAnswer take_screenshot(ToolEnv& env, const nlohmann::json& args);

// {note, x: 0, y: 0}; the pointer is not read.
ToolAnswer get_cursor_position(ToolEnv& env, const nlohmann::json& args);

// {note, title: "Unknown"}; no window is looked at.
ToolAnswer get_active_window(ToolEnv& env, const nlohmann::json& args);

// {text}: the selection of the last shake, or "" when it found none.
ToolAnswer get_selected_text(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel::tools
