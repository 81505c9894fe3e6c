#pragma once
// Running one permitted tool call: the overlay steps out of the way of tools
// that act on the screen, the dispatcher runs the tool, the overlay comes
// back (the window in front stays in front), the call is recorded in the
// run's list and in audit.log, and "tool-result" tells the interface.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/reply_reader.h"
#include "agent/tool_call_step.h"
#include "history/audit_log.h"
#include "runtime/clock.h"
#include "tools/tool_args.h"

namespace nimbrel {

struct ToolRunDeps {
  EventSender emit;
  std::function<ToolOutcome(std::string_view tool, const nlohmann::json& args)> execute;
  // Requests to the window loop; both do nothing while no overlay exists.
  std::function<void()> hide_overlay;
  std::function<void()> show_overlay;
  // The foreground window, read before the overlay comes back and put back after.
  std::function<std::optional<WindowId>()> foreground_window;
  std::function<void(WindowId)> set_foreground_window;
  std::function<void(const AuditEntry&)> write_audit;
  Clock* clock = &real_clock();
};

// The wait after hiding the overlay before `tool` runs; nothing for tools
// that leave the overlay alone.
std::optional<std::chrono::milliseconds> overlay_wait_for(std::string_view tool);

// Runs the call and answers the tool's result as compact JSON text.
std::string run_tool(const ToolRunRequest& request, std::vector<AuditEntry>& records, const ToolRunDeps& deps);

}  // namespace nimbrel
