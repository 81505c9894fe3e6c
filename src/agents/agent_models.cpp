/*
 * Asks an agent for its model list by opening a throwaway protocol session and reading what the
 * session reply offers. The window, the id, the launch settings and the working folder are checked
 * before anything is started. From the spawn on, every failure is carried in one reply value, so
 * that a single kill covers success and failure alike.
 */
#include "agents/agent_models.h"

#include <utility>

#include "agents/acp.h"
#include "core/guards.h"

namespace nimbrel {

using nlohmann::json;

nlohmann::ordered_json agent_models_to_json(const AgentModels& models) {
  // Starts as an array, since a default value would be written as null when the agent offers no
  // models.
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (const auto& option : models.options) {
    nlohmann::ordered_json entry;
    entry["id"] = option.id;
    entry["name"] = option.name;
    options.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["current"] = models.current;
  out["options"] = std::move(options);
  return out;
}

Result<AgentModels> agent_models(const AgentSystem& system, std::string_view window_label, std::string_view agent,
                                 const AppConfig& config) {
  if (auto allowed = settings_guard(window_label); !allowed) return fail(allowed.error());
  auto kind = parse_agent_id(agent);
  if (!kind) return fail(kind.error());
  auto launch = agent_launch_spec(*kind, config, system.folders);
  if (!launch) return fail(launch.error());
  auto folder = ensure_agent_folder(config.agent_folder, system.folders);
  if (!folder) return fail(folder.error());

  auto spawned = spawn_acp_adapter(system.start, launch->program, launch->args, launch->env, system.home());
  if (!spawned) return fail(agent_error_text(*launch, spawned.error()));
  AgentResult<json> reply = acp_initialize(*spawned);
  if (reply) {
    // No mode or model is chosen: the session shows the agent's own defaults.
    auto cwd = session_cwd_text(*launch, *folder);
    // The session reply replaces the `initialize` reply; a folder text that cannot be made takes
    // the same slot as an error, so it cannot skip the kill below.
    reply = cwd ? acp_request(*spawned, "session/new", {{"cwd", *cwd}, {"mcpServers", json::array()}},
                              kAgentRequestLimit)
                : AgentResult<json>(std::unexpected(cwd.error()));
  }
  // The agent is gone before the outcome is looked at, failures included.
  kill_agent_process(std::move(*spawned));
  if (!reply) return fail(agent_error_text(*launch, reply.error()));

  AgentModels models;
  // A reply without model options is a success with an empty list, not a failure.
  if (auto offered = read_model_options(*reply)) {
    models.current = std::move(offered->current);
    models.options = std::move(offered->options);
  }
  return models;
}

}  // namespace nimbrel
