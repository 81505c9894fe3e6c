#pragma once
// The step every recognised tool call goes through: a fresh call id, the
// check of its arguments against the tool's declared parameters, the safety
// policy, the user's approval where the policy asks for it (at most
// 30 s, through PendingApprovals), then the tool run step.
//
// Events, each to all windows, payload keys sorted:
//   faulty arguments   tool-result       as for a blocked call, error the sentence naming the argument
//   blocked            tool-result       {call_id, duration_ms 0, name, result {error: reason}, success false}
//   needs approval     approval-required {args, call_id, description, risk_level, tool}
//   not approved       tool-result       as for a blocked call, error "Rejected"
//   about to run       tool-calling      {args, call_id, name, risk "safe" | "review"}
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_call.h"
#include "agent/tool_policy.h"
#include "core/app_state.h"
#include "runtime/clock.h"

namespace nimbrel {

class App;

// What the tool run step receives for a permitted call.
struct ToolRunRequest {
  std::string call_id;
  std::string tool;
  std::string approved_by;  // "auto" or "user"
  nlohmann::json args;
};

struct ToolCallStep {
  // Sends one event to all windows; failures are the sender's to ignore.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // The tool run step: runs the call, records it and answers its result text.
  std::function<std::string(const ToolRunRequest&)> run;
  std::shared_ptr<PendingApprovals> approvals;
  Clock* clock = &real_clock();
  std::chrono::milliseconds approval_limit = std::chrono::seconds(30);
};

// The run step's text, or why the call did not run (faulty arguments,
// blocked, rejected, unanswered). Stopping `token` while waiting for the user
// counts as no answer.
CallOutcome execute_tool_call(std::string_view tool, const nlohmann::json& args, const PermissionContext& context,
                              const ToolCallStep& step, std::stop_token token = {});

// An emitter that sends through the application to all windows and ignores
// delivery failures.
std::function<void(std::string_view, const nlohmann::json&)> emit_to_all_windows(const App& app);

}  // namespace nimbrel
