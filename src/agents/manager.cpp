#include "agents/manager.h"

#include <utility>

namespace nimbrel {

AgentTurn::AgentTurn() : cancel_(make_watch(false).first) {}

void AgentTurn::request_cancel() {
  // Stored even when nobody watches yet, so a later reader still finds it.
  cancel_.send(true);
}

std::shared_ptr<AgentTurn> begin_agent_turn(AgentManager& manager) {
  auto turn = std::make_shared<AgentTurn>();
  std::shared_ptr<AgentTurn> previous;
  {
    auto slot = manager.current_turn.lock();
    previous = std::exchange(*slot, turn);
    if (previous) {
      // Discarded before cancelled, so a task woken by the cancel already
      // sees the discard.
      previous->mark_discarded();
      previous->request_cancel();
    }
  }
  return turn;
}

void cancel_agent_turn(AgentManager& manager, bool discard) {
  auto slot = manager.current_turn.lock();
  if (!*slot) return;
  if (discard) (*slot)->mark_discarded();
  (*slot)->request_cancel();
}

void end_agent_session(std::shared_ptr<AgentSession>& slot) {
  std::shared_ptr<AgentSession> session = std::move(slot);
  if (session) kill_agent_process(std::move(session->connection));
}

void stop_agent_session(AgentManager& manager) {
  cancel_agent_turn(manager, false);
  // The turn lock is released before this wait, so the two never deadlock.
  auto slot = manager.agent_session.lock();
  end_agent_session(*slot);
}

void AgentTurn::set_process_end(std::function<void()> end) {
  std::lock_guard lock(end_mutex_);
  process_end_ = std::move(end);
}

void AgentTurn::end_process_now() {
  std::function<void()> end;
  {
    std::lock_guard lock(end_mutex_);
    end = process_end_;
  }
  if (end) end();
}

void stop_agent_session_now(AgentManager& manager) {
  std::shared_ptr<AgentTurn> turn;
  {
    auto slot = manager.current_turn.lock();
    turn = *slot;
  }
  if (turn) {
    turn->request_cancel();
    // The turn's task sees its agent's output end and lets the session go.
    turn->end_process_now();
  }
  auto slot = manager.agent_session.lock();
  end_agent_session(*slot);
}

void cancel_agent(AppState& state, bool discard) {
  if (state.agent_manager) cancel_agent_turn(*state.agent_manager, discard);
}

}  // namespace nimbrel
