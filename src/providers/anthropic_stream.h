#pragma once
// One answer from the Anthropic Messages API streamed as server-sent events.
// Same events, history entry and line reading as the compatible stream; its
// own address, headers, body and event types.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "providers/answer_events.h"

namespace nimbrel {

inline constexpr std::string_view kAnthropicMessagesPath = "/v1/messages";
inline constexpr std::string_view kMessagesApiVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 8192;

// Keys in ascending order: "max_tokens", "messages", "model" (always, even
// empty), "stream", "system" (only when not empty). The user content is always
// a list of blocks; images only on the first question.
nlohmann::json anthropic_messages_body(const AnswerQuestion& question);

struct AnthropicEndpoint {
  std::string url;  // the API base followed by "/v1/messages"
  std::string key;  // sent as "x-api-key"
  std::optional<std::filesystem::path> ca_file;
};

Result<void> stream_anthropic(const AnswerSink& sink, const AnswerQuestion& question,
                              const AnthropicEndpoint& endpoint, std::uint64_t history_max);

// One "data: " line: the text of a "content_block_delta", whether it was
// "message_stop", and the message of an "error" event. Every other type
// carries nothing.
LineStep read_anthropic_line(std::string_view line);

}  // namespace nimbrel
