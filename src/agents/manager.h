#pragma once
// One coding agent at a time, one turn addressed to it: the turn handle
// (`AgentTurn`) and the operations on the `AgentManager` of the application
// state (core/app_state.h), which holds the current turn and the running
// session.
//
// A task that runs a turn: `begin_agent_turn`, subscribe to the turn's
// cancel, take the manager's session lock, start or reuse the agent, run the
// prompt turn, release. It treats the cancel as the order to stop and looks
// at `discarded()` before everything it would show the user.
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>

#include "agents/session.h"
#include "core/app_state.h"
#include "runtime/watch.h"

namespace nimbrel {

class AgentTurn {
 public:
  AgentTurn();
  AgentTurn(const AgentTurn&) = delete;
  AgentTurn& operator=(const AgentTurn&) = delete;

  // A reader of the cancel signal; it reads true also when the turn was
  // cancelled before it subscribed.
  WatchReceiver<bool> cancel_reader() const { return cancel_.subscribe(); }
  bool cancel_requested() const { return cancel_.borrow(); }
  // Nothing more of a discarded turn may reach the user.
  bool discarded() const { return discarded_.load(); }

  // Both only ever go from false to true.
  void request_cancel();
  void mark_discarded() { discarded_.store(true); }

  // What ends the turn's agent process tree at once, set by the turn's task
  // once its agent runs; `end_process_now` calls it (for the program's end,
  // which does not wait out an agent that ignores the cancel).
  void set_process_end(std::function<void()> end);
  void end_process_now();

 private:
  WatchSender<bool> cancel_;
  std::atomic<bool> discarded_{false};
  std::mutex end_mutex_;
  std::function<void()> process_end_;
};

// A new turn in the manager's turn slot; the turn it replaces is discarded
// and cancelled.
std::shared_ptr<AgentTurn> begin_agent_turn(AgentManager& manager);

// Cancels the current turn, and discards it first when `discard` is set. The
// turn stays in the slot; with no turn nothing happens.
void cancel_agent_turn(AgentManager& manager, bool discard);

// Ends the running agent: cancels the current turn (its ending stays
// visible), waits for the session lock, which the turn's task holds until its
// turn has ended, and stops the agent's process tree. Reports nothing.
void stop_agent_session(AgentManager& manager);

// Takes the session out of the slot (already locked by the caller) and stops
// its process tree, waiting until that is done; an empty slot stays empty.
void end_agent_session(std::shared_ptr<AgentSession>& slot);

// As stop_agent_session, for the program's end: the current turn's agent
// tree is ended at once instead of after the turn's wait for its cancel.
void stop_agent_session_now(AgentManager& manager);

// Body of the `cancel_agent` command, which answers null.
void cancel_agent(AppState& state, bool discard);

}  // namespace nimbrel
