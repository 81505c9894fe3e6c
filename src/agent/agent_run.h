#pragma once
// One agent run: the overlay's question answered with the help of the desktop
// tools. Each iteration sends the whole conversation as one streamed request,
// reads the reply, and when the reply asks for a tool has the call decided and
// run, tells the model the outcome and goes on; an answer without a call, the
// iteration limit and every failure end the run with "ai-done" and one
// history entry, except a reply that failed (see reply_reader.h) in a run
// that carried out no call: it has nothing to keep, so no entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/reply_reader.h"
#include "agent/tool_call.h"
#include "agent/tool_policy.h"
#include "history/audit_log.h"
#include "history/history.h"
#include "net/http_client.h"
#include "runtime/clock.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::string_view kMaxIterationsText = "Max tool iterations reached";
inline constexpr std::string_view kRunStoppedText = "The assistant stopped unexpectedly. Try again.";

// Everything the run owns from the command on.
struct AgentQuery {
  std::string prompt;  // as received; the history entry's query
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> window_title;
  std::optional<nlohmann::json> app_context;
  std::vector<nlohmann::json> conversation_history;
  std::string content_type = "unknown";
  AppConfig config;  // the run's own copy
};

struct AgentRunDeps {
  EventSender emit;
  // One streamed request of the run (the settings and the run's client bound).
  std::function<Result<HttpStream>(std::span<const nlohmann::json> messages, std::span<const nlohmann::json> tools,
                                   bool require_tool)>
      send;
  // The tool call step: the tool's result as compact JSON text, or why the
  // call did not run. The step appends executed calls to `records`.
  std::function<CallOutcome(const ToolCall& call, const PermissionContext& context, std::vector<AuditEntry>& records)>
      call_tool;
  std::function<void(SessionEntry entry, std::uint64_t max)> add_history;
  std::function<std::string()> now_text;
  // The user's profile folder, for the safety policy.
  std::optional<std::string> profile_folder;
  Clock* clock = &real_clock();
  std::chrono::milliseconds rate_limit_wait = std::chrono::seconds(3);
  // The longest wait for the next piece of a reply or of the screen description.
  std::chrono::milliseconds idle_limit = kReplyIdleLimit;
};

// Whether a provider is served with native function definitions.
bool native_tools_provider(std::string_view provider);
// Tool name, "::", the arguments as compact JSON with sorted members.
std::string call_signature(const ToolCall& call);
bool tools_refused(std::string_view failure);
bool rate_limited(std::string_view failure);

// Runs to the end; never fails (failures become "ai-error"). Whatever
// escapes a step (an exception, a failed allocation) ends the run with
// "ai-error" and "ai-done" and writes no history entry, so the overlay never
// waits for an end that does not come.
void run_agent(AgentQuery query, const AgentRunDeps& deps);
// That end of a run that failed before its own end: `kRunStoppedText`, then
// "ai-done".
void end_failed_run(const EventSender& emit);

}  // namespace nimbrel
