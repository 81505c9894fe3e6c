#pragma once
// A coding agent's `session/request_permission`: recognising calls of the
// program's own screen tools (allowed without a question during a control
// run), turning the agent's tool call into the question shown to the user,
// asking it (in the overlay through PendingApprovals, or in the control bar),
// and turning the yes or no into the reply the agent gets.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "runtime/clock.h"

namespace nimbrel {

class App;
class ControlHub;
class EventSink;

// How long a question in the overlay waits for the user.
inline constexpr std::chrono::seconds kOverlayPermissionLimit{35};

// Where a turn's events go: to all windows, or through a control run's sink.
using AgentEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Emit failures are ignored.
AgentEmitter emit_to_windows(const App& app);
AgentEmitter emit_through_sink(std::shared_ptr<EventSink> sink);

// The question put to the user; also the payload of "approval-required".
struct ApprovalRequest {
  std::string call_id;  // a new random UUID, not the agent's toolCallId
  std::string tool;     // the call's kind, or "other"
  nlohmann::json args;  // an object: what the call will do
  std::string description;
  std::string risk_level;  // "high" or "medium"
  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

// {call_id, tool, args, description, risk_level}, in that order.
nlohmann::ordered_json approval_request_json(const ApprovalRequest& request);

// Asks one question and blocks until it is answered; true allows. Stopping
// `token` abandons the question, which then counts as no.
using PermissionAsker = std::function<bool(ApprovalRequest request, std::stop_token token)>;

// Whether `tool_call` calls one of `tools` of the program's own server
// `server` ("mcp__{server}__{tool}", by its name or by Claude Code's _meta).
bool is_own_mcp_tool(std::string_view server, std::span<const std::string> tools, const nlohmann::json& tool_call);

// The question for a tool call, from everything the agent said about it.
ApprovalRequest describe_tool_call(const nlohmann::json& record, std::string_view display_name);

// The call's `title` when it is text, else its `kind`, else "use a tool".
std::string tool_call_title(const nlohmann::json& record);

// {"outcome": {"outcome": "cancelled"}}
nlohmann::json cancelled_outcome();

struct PermissionReply {
  nlohmann::json result;                     // the `result` of the reply to the agent
  std::optional<std::string> approved_call;  // the toolCallId of an allowed call
};

// The agent's "allow_once" option for yes, its "reject_once" option for no;
// the cancelled outcome when it offers no such option.
PermissionReply answer_permission(const nlohmann::json& params, bool allow);

// Overlay question: registers `request.call_id` in `approvals`, emits
// "approval-required" and waits at most `limit` on `clock` for
// approve_tool_call (yes) or reject_tool_call (no). Unanswered, abandoned or
// dropped questions are no; the entry is gone when this returns.
bool await_agent_permission(const AgentEmitter& emit, PendingApprovals& approvals, ApprovalRequest request,
                            std::stop_token token = {}, Clock& clock = real_clock(),
                            std::chrono::milliseconds limit = kOverlayPermissionLimit);

// The asker a prompt turn is given by the overlay (a control run hands in its
// own, which asks in the control bar).
PermissionAsker overlay_permission_asker(AgentEmitter emit, std::shared_ptr<PendingApprovals> approvals,
                                         Clock& clock = real_clock(),
                                         std::chrono::milliseconds limit = kOverlayPermissionLimit);

}  // namespace nimbrel
