/*
 * Takes one tool call from recognition to its result and reports the stages as events.
 * execute_tool_call checks the arguments, then asks the policy, then waits for the user if needed,
 * and only a call that passes reaches run. A call turned down on the way sends one tool-result
 * built by refusal and returns CallRefused. One call id ties the events of a call together.
 */
#include "agent/tool_call_step.h"

#include "agent/tool_catalogue.h"
#include "base/call_arguments.h"
#include "base/uuid.h"
#include "core/app.h"

namespace nimbrel {
namespace {

using nlohmann::json;

void emit(const ToolCallStep& step, std::string_view event, const json& payload) {
  // An empty sender drops the event, and the call goes on.
  if (step.emit) step.emit(event, payload);
}

json refusal(const std::string& call_id, std::string_view tool, std::string_view error) {
  return json{{"call_id", call_id},
              {"duration_ms", 0},
              {"name", tool},
              {"result", json{{"error", error}}},
              {"success", false}};
}

CallOutcome run(const ToolCallStep& step, std::string call_id, std::string_view tool, const json& args,
                std::string_view risk, std::string approved_by) {
  // Sent before the tool runs, and while call_id is still whole: the request below moves it away.
  emit(step, "tool-calling", json{{"args", args}, {"call_id", call_id}, {"name", tool}, {"risk", risk}});
  // Without a run step the call counts as run, with an empty result.
  if (!step.run) return std::string();
  return step.run(ToolRunRequest{std::move(call_id), std::string(tool), std::move(approved_by), args});
}

}  // namespace

CallOutcome execute_tool_call(std::string_view tool, const json& args, const PermissionContext& context,
                              const ToolCallStep& step, std::stop_token token) {
  std::string call_id = uuid_v4();
  // Before the policy: a call that lacks what it needs is neither put to the
  // user nor run.
  if (auto fault = argument_fault(tool, tool_parameters(tool), args)) {
    emit(step, "tool-result", refusal(call_id, tool, *fault));
    return std::unexpected(CallRefused{std::move(*fault)});
  }
  const PermissionResult decision = check_tool_permission(tool, args, context);

  if (const auto* blocked = std::get_if<PermissionBlocked>(&decision)) {
    emit(step, "tool-result", refusal(call_id, tool, blocked->reason));
    return std::unexpected(CallRefused{});
  }

  if (const auto* ask = std::get_if<PermissionNeedsApproval>(&decision)) {
    const json question{{"args", args},
                        {"call_id", call_id},
                        {"description", ask->description},
                        {"risk_level", ask->risk_level},
                        {"tool", tool}};
    bool approved = false;
    if (step.approvals) {
      // Registered before the question goes out, so that an answer given at
      // once finds the entry instead of being lost.
      auto request = step.approvals->request(call_id);
      emit(step, "approval-required", question);
      Clock& clock = step.clock ? *step.clock : real_clock();
      const auto answer = request.answer.recv_for(step.approval_limit, token, clock);
      // No value (time ran out or the token was stopped) and an answer of false both leave the
      // call unapproved.
      approved = answer.has_value() && *answer;
      // The wait is over here, answered or not, so the entry is withdrawn by its id and ticket.
      step.approvals->withdraw(call_id, request.ticket);
    } else {
      // With nowhere to register an answer, the question still goes out, but approved stays false
      // and the call is rejected at once.
      emit(step, "approval-required", question);
    }
    if (!approved) {
      emit(step, "tool-result", refusal(call_id, tool, "Rejected"));
      return std::unexpected(CallRefused{});
    }
    return run(step, std::move(call_id), tool, args, "review", "user");
  }

  return run(step, std::move(call_id), tool, args, "safe", "auto");
}

std::function<void(std::string_view, const nlohmann::json&)> emit_to_all_windows(const App& app) {
  // The app is captured by reference, so it must outlive the returned function.
  return [&app](std::string_view event, const nlohmann::json& payload) { (void)app.emit_all(event, payload); };
}

}  // namespace nimbrel
