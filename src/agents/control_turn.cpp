#include "agents/control_turn.h"

#include <memory>

#include <fmt/core.h>

#include "agents/manager.h"
#include "agents/prompt_turn.h"
#include "core/event_sink.h"

namespace nimbrel {

using nlohmann::json;

std::optional<AgentReply> run_agent_turn(const AgentSpawner& spawner, AgentManager& manager,
                                         const AgentLaunch& launch, const TurnInput& input, AgentEmitter emitter,
                                         PermissionAsker asker, AuditWriter audit, std::stop_token stop) {
  std::shared_ptr<AgentTurn> turn = begin_agent_turn(manager);
  const WatchReceiver<bool> cancel = turn->cancel_reader();
  // The task is being torn down: nothing of the turn may show any more.
  std::stop_callback abandon(stop, [turn] {
    turn->mark_discarded();
    turn->request_cancel();
  });

  // Held across the start and the whole turn; an earlier task that still
  // holds it is ending, since beginning this turn cancelled its own.
  auto slot = manager.agent_session.lock();

  const SessionStart start = start_session_or_cancel(spawner, *slot, launch, input, cancel);
  if (start.kind == SessionStart::Kind::cancelled) {
    // Released, not killed: dropping the connection ends the agent at once.
    *slot = nullptr;
    if (!turn->discarded() && emitter) {
      emitter("ai-chunk", json("Stopped."));
      emitter("ai-done", nullptr);
    }
    return std::nullopt;
  }
  if (start.kind == SessionStart::Kind::failed) {
    *slot = nullptr;
    emit_agent_error(*turn, emitter, launch, start.error);
    return std::nullopt;
  }

  turn->set_process_end((*slot)->connection.tree_end());
  TurnContext context = new_turn_context(turn, emitter, launch, std::move(asker));
  context.record_audit = std::move(audit);
  if (start.fresh && !input.open_new_session) {
    // The conversation the user sees went on, but the agent no longer knows it.
    emit_agent_chunk(context, fmt::format(fmt::runtime(kAgentRestartedNotice), launch.display_name));
    context.break_pending = true;
  }

  auto done = prompt_turn(context, **slot, input, start.fresh);
  if (!done) {
    end_agent_session(*slot);
    emit_agent_error(*turn, emitter, launch, done.error());
    return std::nullopt;
  }
  if (turn->discarded()) return std::nullopt;
  if (emitter) emitter("ai-done", nullptr);
  return AgentReply{std::move(context.answer), std::move(context.audit)};
}

TurnInput control_turn_input(std::filesystem::path workspace, std::string prompt,
                             std::optional<std::string> screen_context, std::string server_name,
                             nlohmann::json server_entry, std::vector<std::string> own_tools) {
  TurnInput input;
  input.folder = std::move(workspace);
  input.prompt = std::move(prompt);
  input.preamble = std::move(screen_context);
  input.screen_tools = ScreenTools{std::move(server_name), std::move(server_entry), std::move(own_tools)};
  input.open_new_session = true;
  input.new_context = true;
  return input;
}

std::optional<AgentReply> forward_agent_reply(const AgentSpawner& spawner, AgentManager& manager, EventSink& sink,
                                              const AgentLaunch& launch, const TurnInput& input,
                                              PermissionAsker asker, AuditWriter audit) {
  // The sink outlives the call, and nothing of the turn outlives the call.
  AgentEmitter emitter = [&sink](std::string_view event, const json& payload) {
    event_sink_emit(sink, event, payload);
  };
  return run_agent_turn(spawner, manager, launch, input, std::move(emitter), std::move(asker), std::move(audit));
}

}  // namespace nimbrel
