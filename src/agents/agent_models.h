#pragma once
// The models an outside coding agent offers, for the model choice in the
// settings window (`agent_models`). The agent is started once with the
// settings as edited, given a protocol session, asked nothing more and
// stopped again before the answer: a separate, short-lived process that
// leaves the agent manager's running session alone.
//
//   auto models = agent_models(system, label, "codex", config);
//   answer(agent_models_to_json(*models));
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_status.h"
#include "agents/session.h"
#include "base/result.h"
#include "settings/app_config.h"

namespace nimbrel {

// What the agent offers for a new session; both empty when it offers nothing.
struct AgentModels {
  std::string current;
  std::vector<ModelOption> options;
  friend bool operator==(const AgentModels&, const AgentModels&) = default;
};

// {"current", "options": [{"id", "name"}]}, in this order.
nlohmann::ordered_json agent_models_to_json(const AgentModels& models);

// The command. Only the "settings" window may call it; failures are the
// texts of the agent table or the one sentence of `agent_error_text`. The
// agent's process has ended whenever this returns.
Result<AgentModels> agent_models(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                                 const AppConfig& config);

}  // namespace nimbrel
