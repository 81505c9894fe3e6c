#pragma once
// The external_query command: a question typed into the overlay, answered by
// the coding agent chosen in the settings instead of a model.
//
// The command checks that the question can be asked (sign-in, chosen agent,
// agent folder, launch), prepares the turn's input and answers at once; a
// task then runs the turn through the application's agent manager, streams
// the answer to all windows ("ai-chunk", "tool-calling", "tool-result",
// "approval-required", then "ai-done" or "ai-error") and records an answered
// question in the audit log and the history. `cancel_agent`
// (agents/manager.h) stops the answer or abandons it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/session.h"
#include "base/result.h"
#include "core/user_texts.h"

namespace nimbrel {

class App;

inline constexpr std::string_view kNoExternalAgent = "No external agent is chosen in Settings.";

// The command's arguments (keys prompt, newSession, newContext, selectedText,
// screenshotB64, windowTitle, appContext, contentType).
struct ExternalQueryArgs {
  std::string prompt;
  bool new_session = false;  // the agent is to forget the earlier questions
  bool new_context = false;  // the screen context changed since the last question
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> window_title;
  std::optional<nlohmann::json> app_context;
  std::optional<std::string> content_type;
};

// What goes along with a question: the screen context as prompt text, two
// line feeds and the paste instruction; the paste instruction alone when the
// screen context says nothing.
std::string external_context_text(const std::optional<std::string>& window_title,
                                  const std::optional<nlohmann::json>& app_context,
                                  const std::optional<std::string>& selected_text);

// The command's body: null once the answering task is spawned, or the
// sentence why the question cannot be asked (nothing is started then).
// `spawner` starts the agent's process; the app's desktop when not given.
Result<void> external_query(App& app, ExternalQueryArgs args, std::optional<AgentSpawner> spawner = std::nullopt);

}  // namespace nimbrel
