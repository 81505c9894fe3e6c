#pragma once
// One agent turn from beginning to end, and the agent turn of a computer-
// control run built on it.
//
// `run_agent_turn` is the whole protocol of a turn on an agent manager:
// begin the turn (which cancels and discards the one before), take the
// manager's session lock, start or reuse the agent, run the prompt turn,
// report how it ended and release. The overlay's questions
// (agents/external_query.h) and control runs both go through it; they differ
// in where the events go and in how permission questions reach the user.
//
// `forward_agent_reply` is the control run's turn: its events go through the
// run's event sink, permission requests for the run's own screen tools are
// allowed at once and every other one is asked in the run's control bar.
//
//   TurnInput input = control_turn_input(spec.workspace, prompt, screen_context,
//                                        spec.server_name, spec.mcp_server_entry, own_tools);
//   auto reply = forward_agent_reply(agent_spawner_from(app.desktop()), *run->agent_manager, sink,
//                                    spec.launch, input, control_permission_asker(sink.hub()));
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_table.h"
#include "agents/permissions.h"
#include "agents/prompt_turn.h"
#include "agents/session.h"
#include "core/app_state.h"
#include "history/audit_log.h"

namespace nimbrel {

class EventSink;

// Shown before the answer when a conversation the user sees continues in an
// agent that was started anew; `{}` is the agent's display name.
inline constexpr std::string_view kAgentRestartedNotice =
    "_{} was restarted, so it does not remember earlier messages._";

// What a turn that ended normally hands back: everything shown as its answer,
// and one audit entry per tool call of the agent that finished with a status
// (their audit lines were written as they finished; the list is for the
// history).
using AgentReply = std::pair<std::string, std::vector<AuditEntry>>;

// Runs one turn on `manager`. Nothing comes back when the start was cancelled
// ("Stopped." and "ai-done" sent) or failed ("ai-error" sent; the slot is
// emptied), when the prompt turn failed (the agent's process tree is ended,
// "ai-error" sent) or when the turn was discarded (nothing more sent). After
// a normal end "ai-done" is sent and the reply comes back; the agent stays in
// the slot for the next turn. A stop of `stop` abandons the turn like a newer
// turn would: it is discarded and cancelled. Every tool call that finishes
// with a status goes to `audit` the moment it finishes, however the turn ends.
std::optional<AgentReply> run_agent_turn(const AgentSpawner& spawner, AgentManager& manager,
                                         const AgentLaunch& launch, const TurnInput& input, AgentEmitter emitter,
                                         PermissionAsker asker, AuditWriter audit, std::stop_token stop = {});

// The input of a control run's turn: always a new protocol session in
// `workspace`, given the run's screen-tools server; the task text and the
// screen context (when there is one) as the prompt; never an image.
TurnInput control_turn_input(std::filesystem::path workspace, std::string prompt,
                             std::optional<std::string> screen_context, std::string server_name,
                             nlohmann::json server_entry, std::vector<std::string> own_tools);

// The agent turn of a control run, on the run's own agent manager. Every
// event goes through `sink`; permission questions go to `asker`, which the
// run hands in to ask in its control bar (empty: every question is answered
// no); finished tool calls go to `audit` as they finish. The run stops it
// with `cancel_agent_turn` and keeps waiting for this to return.
std::optional<AgentReply> forward_agent_reply(const AgentSpawner& spawner, AgentManager& manager, EventSink& sink,
                                              const AgentLaunch& launch, const TurnInput& input,
                                              PermissionAsker asker, AuditWriter audit);

}  // namespace nimbrel
