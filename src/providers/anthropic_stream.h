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

// The lines of one stream, in order. A "data: " line gives the text of a
// "content_block_delta", says whether it was "message_stop", and fails the
// answer on an "error" type. An "event: error" line makes the data of its
// event (up to the next blank line) the failure whatever that data holds: an
// error object's message, a JSON string, the text itself when it is no JSON,
// or "The reply was cut off. Try again." when it holds nothing.
class AnthropicLines {
 public:
  LineStep read(std::string_view line);

 private:
  bool error_event_ = false;
};

// One line read on its own (no "event:" line before it).
LineStep read_anthropic_line(std::string_view line);

}  // namespace nimbrel
