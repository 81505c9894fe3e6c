#pragma once
// The driving step of a control run whose driver is a coding agent: the run's
// screen tools are served to the agent (over the relay child's loopback
// connection, or over local HTTP through the SSH tunnel for an agent on the
// user's server), the agent gets the task with its working rules, and one
// prompt turn runs while the user's stop is watched.
#include <memory>
#include <string>

#include "control/run.h"

namespace nimbrel {

// The prompt the agent receives: the task, the working rules naming the
// screen-tools server, the earlier turns and, for Hermes (kind 3), how
// screenshots reach it.
std::string agent_control_prompt(const Task& task, std::string_view server_name, std::uint8_t agent_kind);

// The agent branch of the run task.
AgentDriverResult run_agent_driver(App& app, const std::shared_ptr<ControlRun>& run, const Task& task,
                                   AgentControlSpec& spec, EventSink& sink);

}  // namespace nimbrel
