/*
 * Runs one tool call from hiding the overlay to reporting the outcome. overlay_wait_for decides by
 * exact name whether the overlay must go and how long to wait; run_tool then executes, restores
 * the overlay, writes the audit entry and emits the result.
 */
#include "agent/tool_run_step.h"

#include <array>

#include "base/json_writer.h"

namespace nimbrel {

std::optional<std::chrono::milliseconds> overlay_wait_for(std::string_view tool) {
  static constexpr std::array<std::string_view, 7> kScreenActing = {
      "scroll", "click_at", "type_text", "press_key", "drag_mouse", "focus_window", "insert_at_cursor"};
  for (std::string_view name : kScreenActing) {
    if (tool == name) return std::chrono::milliseconds(500);
  }
  if (tool == "take_screenshot") return std::chrono::milliseconds(150);
  return std::nullopt;
}

std::string run_tool(const ToolRunRequest& request, std::vector<AuditEntry>& records, const ToolRunDeps& deps) {
  // One answer governs both ends: the overlay is shown again only if it was hidden here.
  const auto wait = overlay_wait_for(request.tool);
  if (wait) {
    deps.hide_overlay();
    deps.clock->sleep_for(*wait);
  }

  ToolOutcome outcome = deps.execute(request.tool, request.args);

  if (wait) {
    // Showing the overlay must not take the front from the window the tool
    // left there.
    const std::optional<WindowId> front = deps.foreground_window();
    deps.show_overlay();
    if (front) deps.set_foreground_window(*front);
  }

  AuditEntry entry;
  entry.tool = request.tool;
  entry.args = request.args;
  entry.result = outcome.success ? "ok" : "error";
  entry.duration_ms = outcome.duration_ms;
  entry.approved_by = request.approved_by;
  records.push_back(std::move(entry));
  // The local entry was moved from just above, so the stored one is what gets written.
  deps.write_audit(records.back());

  nlohmann::json payload = nlohmann::json::object();
  payload["call_id"] = request.call_id;
  payload["duration_ms"] = outcome.duration_ms;
  payload["name"] = request.tool;
  payload["result"] = outcome.result;
  payload["success"] = outcome.success;
  deps.emit("tool-result", payload);

  // A failed call returns its result the same way; the success flag goes only into the audit entry
  // and the event.
  return to_json_text(outcome.result);
}

}  // namespace nimbrel
