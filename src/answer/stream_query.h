#pragma once
// The answer command's body: the sign-in test, the settings, the selection and
// the desktop text of the last shake on the first question of a conversation,
// and the system
// text ending with the paste instruction; then the provider road streams the
// answer as "ai-chunk" / "ai-done" / "ai-error" to all windows and writes the
// history entry. The command answers only once the answer is complete.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app.h"
#include "providers/answer_events.h"
#include "settings/app_config.h"

namespace nimbrel {

inline constexpr std::string_view PASTE_INSTRUCTION =
    "If your answer includes text for me to paste somewhere (a reply, email, message, post, caption or "
    "rewrite), put exactly that text, and nothing else, between a line ```draft and a line ```. Put the one "
    "version you recommend there. Keep introductions, explanations, other options and suggestions outside it. "
    "For code or commands use an ordinary code block. If there is nothing to paste, use no block.";

// The command's arguments as the page sends them (camelCase keys: prompt,
// model, system, images, conversationHistory, query, contentType,
// contextPreview, selectedText).
struct StreamQueryArgs {
  std::string prompt;
  std::string model;
  std::optional<std::string> system;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<nlohmann::json>> conversation_history;
  std::string query;
  std::string content_type;
  std::string context_preview;
  std::optional<std::string> selected_text;  // the selection of the last shake
};

// The selection block, then the prompt: "[SELECTED TEXT]:\n<selection>\n\n<prompt>".
std::string with_selection(std::string_view prompt, std::string_view selected_text);
// The prompt followed by the desktop block.
std::string with_desktop_block(std::string_view prompt, std::string_view desktop_text);
// The system prompt, two line feeds and PASTE_INSTRUCTION.
std::string answer_system_text(std::string_view system_prompt);

// The question handed to the provider road. The selection (when not empty)
// goes before the prompt and the desktop block after it, both only on the
// first question of a conversation; `desktop_text` is read only then.
AnswerQuestion prepare_answer_question(StreamQueryArgs args, const AppConfig& settings,
                                       const std::function<std::string()>& desktop_text);

// What the command needs from the account; the defaults are the account's.
struct StreamQueryAccount {
  std::function<bool(App&)> is_signed_in;                                   // unset: the app's signed-in test
  std::function<Result<std::string>(App&, std::stop_token)> access_token;  // unset: managed_credential
};

// Fails with "Sign in to Nimbrel first." when signed out (no event, no
// request), else with the provider road's failure text.
Result<void> run_stream_query(App& app, StreamQueryArgs args, std::stop_token stop = {},
                              const StreamQueryAccount& account = {});

}  // namespace nimbrel
