#pragma once
// The agent_query command: the overlay's question to the built-in assistant,
// answered at once while the run goes on as a task of its own.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/user_texts.h"
#include "tools/tool_args.h"

namespace nimbrel {

class App;

inline constexpr std::string_view kNeedsOwnAssistant = "This needs Nimbrel's own assistant.";

struct AgentQueryArgs {
  std::string prompt;
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> window_title;
  std::optional<nlohmann::json> app_context;
  std::optional<std::vector<nlohmann::json>> conversation_history;
  std::optional<std::string> content_type;
};

// The external coding agents, which the built-in run does not serve.
bool external_agent_chosen(std::string_view agent);

// Checks sign-in and the chosen agent, starts the run and answers at once.
// `execute` runs one tool (the dispatcher).
Result<void> agent_query(App& app, AgentQueryArgs args,
                         std::function<ToolOutcome(ToolEnv&, std::string_view, const nlohmann::json&)> execute);

}  // namespace nimbrel
