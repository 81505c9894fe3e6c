#pragma once
// The driving step of a control run whose driver is a coding agent: the run's
// screen tools are served to the agent (over the relay child's loopback
// connection, or over local HTTP through the SSH tunnel for an agent on the
// user's server), the agent gets the task with its working rules, and one
// prompt turn runs while the user's stop is watched.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/run.h"

namespace nimbrel {

// The prompt the agent receives: the task, the working rules naming the
// screen-tools server, the earlier turns and, for Hermes (kind 3), how
// screenshots reach it.
std::string agent_control_prompt(const Task& task, std::string_view server_name, std::uint8_t agent_kind);

// The screen-tool calls the run's engine answered without carrying them
// out (a stop or a pause before acting, a refusal), in order. The agent
// records each call it makes as completed or failed; its records of these
// calls are marked as not executed, so the audit log, which lists executed
// calls, leaves them out and the history says so.
class UnexecutedCalls {
 public:
  void note(const nlohmann::json& args, std::string answer);
  // The agent's records in the order it makes them: one of the oldest call
  // noted with the same arguments is marked (and the note used up).
  void mark(AuditEntry& entry);
  // The same marks on the records as the turn hands them back.
  void mark_again(std::vector<AuditEntry>& entries) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<JsonText, std::string>> calls_;
  std::vector<std::optional<std::string>> marks_;  // per record marked, in order
};

// The agent branch of the run task.
AgentDriverResult run_agent_driver(App& app, const std::shared_ptr<ControlRun>& run, const Task& task,
                                   AgentControlSpec& spec, EventSink& sink);

}  // namespace nimbrel
