#pragma once
// The application's managed state: the tool approvals that wait for the user,
// the coding-agent slots and the running shell commands. Shared by the command table, the agent loop,
// the coding agents and the settings and account commands.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/fifo_mutex.h"
#include "runtime/oneshot.h"
#include "tools/running_commands.h"

namespace nimbrel {

// Defined by the coding-agent unit; held here only through shared handles.
class AgentTurn;
class AgentSession;

// A value behind a plain lock, for sections that never wait.
template <class T>
class PlainLocked {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class PlainLocked;
    Guard(std::mutex& m, T* value) : lock_(m), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Guard lock() { return Guard(mutex_, &value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// Call id -> the one-shot channel on which the user's answer travels (true
// allows, false denies). The lock admits waiters in arrival order.
//
// Protocol: a requester calls `request` (an earlier request under the same id
// is replaced and its channel closed), emits "approval-required", waits on its
// receiver with a limit of its own, and calls `withdraw` with its ticket when
// it stops waiting. The approval commands call `answer`.
class PendingApprovals {
 public:
  struct Request {
    OneshotReceiver<bool> answer;
    std::uint64_t ticket = 0;  // identifies this request for `withdraw`
  };

  Request request(std::string call_id);
  // Removes the entry of `call_id` and sends `allow` on it. False when no
  // request under that id was pending (then nothing changes).
  bool answer(std::string_view call_id, bool allow);
  // Removes the requester's own entry if it is still there; a newer request
  // under the same id is left alone.
  void withdraw(std::string_view call_id, std::uint64_t ticket);
  bool pending(std::string_view call_id);
  std::size_t size();

 private:
  struct Entry {
    OneshotSender<bool> sender;
    std::uint64_t ticket = 0;
  };
  FifoMutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_ticket_ = 1;
};

// The state of one coding-agent connection: the running prompt turn (plain
// lock, held only for short sections) and the running session (arrival-order
// lock, its holders wait while holding it). The one in AppState serves the
// overlay's agent conversations; every control run keeps its own.
struct AgentManager {
  PlainLocked<std::shared_ptr<AgentTurn>> current_turn;
  FifoLocked<std::shared_ptr<AgentSession>> agent_session;
};

struct AppState {
  std::shared_ptr<PendingApprovals> pending_approvals = std::make_shared<PendingApprovals>();
  std::shared_ptr<AgentManager> agent_manager = std::make_shared<AgentManager>();
  // The shell-tool commands of the agent loop, ended by the program's exit.
  std::shared_ptr<RunningCommands> running_commands = std::make_shared<RunningCommands>();
};

// Bodies of approve_tool_call and reject_tool_call: an id that is not
// pending is no error. Both answer null.
void approve_tool_call(AppState& state, std::string_view call_id);
void reject_tool_call(AppState& state, std::string_view call_id);

}  // namespace nimbrel
