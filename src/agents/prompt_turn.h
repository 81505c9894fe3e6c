#pragma once
// One prompt turn: puts a question to a running agent session and relays
// what the agent reports until it answers the question: its text
// ("ai-chunk"), its tool calls ("tool-calling", "tool-result"), its mode
// changes, and its permission requests, which are put to the user one at a
// time while updates keep flowing. A cancel sends `session/cancel` and gives
// the agent 10 s to end the turn.
//
//   TurnContext context = new_turn_context(turn, emit_to_windows(app), launch, asker);
//   auto done = prompt_turn(context, session, input, fresh);
//   if (!done) emit_agent_error(*turn, context.emitter, launch, done.error());
//
// The turn runs in the caller's thread, which holds the manager's session
// lock throughout; it starts one short-lived thread per open permission
// question, which ends with the question.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/acp.h"
#include "agents/agent_table.h"
#include "agents/manager.h"
#include "agents/permissions.h"
#include "agents/session.h"
#include "history/audit_log.h"

namespace nimbrel {

// Where the audit line of a finished tool call goes, at once, whatever
// becomes of the turn afterwards.
using AuditWriter = std::function<void(const AuditEntry& entry)>;

// How long an agent has to end its turn after `session/cancel`.
inline constexpr std::chrono::seconds kAgentStopLimit{10};

// The running record of one turn; the caller reads `answer` and `audit`
// afterwards.
struct TurnContext {
  std::string answer;              // every piece sent as "ai-chunk", also when discarded
  std::vector<AuditEntry> audit;   // one per tool call that finished with a status
  std::shared_ptr<AgentTurn> turn;
  AgentEmitter emitter;
  AgentLaunch launch;
  PermissionAsker asker;           // how permission questions reach the user
  AuditWriter record_audit;        // gets each entry as it is added to `audit`
  std::unordered_map<std::string, nlohmann::json> tool_records;  // toolCallId -> all the agent said
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> started;
  std::unordered_set<std::string> finished;
  std::unordered_set<std::string> approved;
  bool break_pending = false;      // the next text starts a new paragraph
  std::chrono::milliseconds stop_limit = kAgentStopLimit;
};

TurnContext new_turn_context(std::shared_ptr<AgentTurn> turn, AgentEmitter emitter, AgentLaunch launch,
                             PermissionAsker asker);

// Sends the question and relays the agent's work until its reply. `fresh`:
// the session was (re)started for this turn, so the context goes along.
AgentResult<void> prompt_turn(TurnContext& context, AgentSession& session, const TurnInput& input, bool fresh);

// One `session/update`: text, tool calls, mode changes. Fails when the agent
// switched to a mode that does not ask first.
AgentResult<void> handle_session_update(TurnContext& context, const nlohmann::json& update);

// Merges a tool call's non-null members into its record; the id and a copy
// of the record, or nothing when the object has no toolCallId text.
std::optional<std::pair<std::string, nlohmann::json>> register_tool_call(TurnContext& context,
                                                                         const nlohmann::json& tool_call);

// Appends a piece of answer text (after a paragraph break when one is
// pending) and sends it unless the turn is discarded.
void emit_agent_chunk(TurnContext& context, std::string_view text);

// The sentence for a stop reason; none for "end_turn" and unknown reasons.
std::optional<std::string> stop_reason_text(std::string_view stop_reason);

// "tool-result" with success false for every announced call that never
// finished.
void finish_open_tool_calls(TurnContext& context);

// "ai-error" with the agent's failure sentence, unless the turn is discarded.
void emit_agent_error(const AgentTurn& turn, const AgentEmitter& emitter, const AgentLaunch& launch,
                      const AgentError& error);

}  // namespace nimbrel
