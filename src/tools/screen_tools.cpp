/*
 * Answers four tool calls with JSON: one captures through the desktop, one reads the cached
 * selection, and two return constants.
 */
#include "tools/screen_tools.h"

#include "capture/screen_capture.h"
#include "context/selected_text.h"

namespace nimbrel::tools {

using nlohmann::json;

ToolAnswer take_screenshot(ToolEnv& env, const json& /*args*/) {
  auto shot = capture_primary_screenshot(env.desktop);
  if (!shot) return std::unexpected(std::string("Failed to capture screenshot. Check display permissions."));
  // The image text is moved out of the local result, which spares copying a large string.
  return json{{"height", shot->height}, {"image_b64", std::move(shot->image_b64)}, {"width", shot->width}};
}

ToolAnswer get_cursor_position(ToolEnv& /*env*/, const json& /*args*/) {
  return json{{"note", "Cursor position not tracked in real-time"}, {"x", 0}, {"y", 0}};
}

ToolAnswer get_active_window(ToolEnv& /*env*/, const json& /*args*/) {
  return json{{"note", "Active window detection not yet implemented"}, {"title", "Unknown"}};
}

ToolAnswer get_selected_text(ToolEnv& /*env*/, const json& /*args*/) {
  // No cached selection and an empty one give the same answer.
  return json{{"text", cached_selected_text().value_or(std::string())}};
}

}  // namespace nimbrel::tools
