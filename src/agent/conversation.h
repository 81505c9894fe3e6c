#pragma once
// What the model of an agent run is given: the system message of the run's
// mode, the first user message with the screen context, the messages that
// record each tool call and its outcome with the texts that steer the model,
// and the clean-up that keeps screen context and screenshots to one request.
// Messages are JSON objects (keys sorted); the conversation is sent whole.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool_call.h"
#include "platform/platform_facts.h"

namespace nimbrel {

enum class ToolMode { native, text };

// Speech markers cut from the end, then white space trimmed.
std::string clean_request(std::string_view prompt);

// The system text of the mode (text mode: the tagged-call block), its paths
// and examples those of `facts`.
std::string agent_system_text(ToolMode mode, std::string_view system_prompt,
                              const std::vector<std::string>& allowed_tool_categories, const PlatformFacts& facts);

// The screen context of the run's question; "present" counts even when empty.
struct QuestionContext {
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot;    // base64 image
  std::optional<std::string> window_title;
  std::optional<nlohmann::json> app_context;  // app_name, browser_url, file_path
};

// System message, the earlier messages unchanged, then the first user message.
std::vector<nlohmann::json> build_first_conversation(ToolMode mode, std::string_view system_prompt,
                                                     const std::vector<std::string>& allowed_tool_categories,
                                                     std::string_view request_text, const QuestionContext& context,
                                                     const std::vector<nlohmann::json>& earlier_messages,
                                                     const PlatformFacts& facts);

// Whether any message carries an `images` member.
bool conversation_has_images(const std::vector<nlohmann::json>& messages);
// Removes `images` from every message.
void remove_images(std::vector<nlohmann::json>& messages);
// After every reply: images removed, screen-context blocks cut from user texts.
void clean_up_after_reply(std::vector<nlohmann::json>& messages);

void record_call(std::vector<nlohmann::json>& messages, const ToolCall& call);
void record_refused_repeat(std::vector<nlohmann::json>& messages, const ToolCall& call);
// `result`: the tool call step's answer (the result text, or why the call did
// not run). `last`: the iteration is one of the last ones of the run.
void record_outcome(std::vector<nlohmann::json>& messages, const ToolCall& call, const CallOutcome& result,
                    bool last);

std::string strip_screen_context_block(std::string_view text);
// (browser name, page title) when the title ends with a known browser suffix.
std::optional<std::pair<std::string, std::string>> strip_browser_title_suffix(std::string_view title);

bool is_acting_tool(std::string_view tool);
bool is_setup_tool(std::string_view tool);

}  // namespace nimbrel
