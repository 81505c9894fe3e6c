#pragma once
// One turn of the built-in driver with the managed model service: the POST of
// the whole conversation, its time limits and its single retry after a rate
// limit, the reply read to its end and parsed as server-sent events (or one
// chat-completion document), and the streamed pieces merged into whole tool
// calls. Every way a turn can fail becomes one sentence for the user.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "control/records.h"
#include "core/user_texts.h"
#include "providers/reply_ending.h"
#include "runtime/clock.h"

namespace nimbrel {

inline constexpr std::string_view kBrainUnreadable = "The reply could not be read. Try again.";
struct BrainToolCall {
  std::string id;         // never empty in a parsed reply
  std::string name;       // the first name received; may be empty
  std::string arguments;  // the JSON text exactly as sent, not parsed
  bool operator==(const BrainToolCall&) const = default;
};

struct BrainReply {
  std::string text;  // every content piece, joined with nothing between them
  std::vector<BrainToolCall> tool_calls;  // in order of first appearance
  bool operator==(const BrainReply&) const = default;
};

// A turn's request, ready to be sent: where, with which token, and the body
// {messages, parallel_tool_calls, stream, tool_choice, tools}.
struct BrainRequest {
  std::string endpoint;
  std::string token;
  nlohmann::json body;
};

// How each turn travels. The defaults are the product's; tests shorten them.
struct BrainTurnLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // From the start of each attempt until its body has been read to the end.
  std::chrono::milliseconds total_timeout = std::chrono::seconds(90);
  // The wait before the one retry after a first 429.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(3);
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor (tests)
  // The most one reply's body may hold, its text and its calls' arguments
  // with it; past it the turn fails with kReplyTooLargeText.
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The body names no model and no token limit.
BrainRequest build_brain_request(const BuiltInDriver& credential, const std::vector<nlohmann::json>& conversation,
                                 const nlohmann::json& tools);

// Sends the turn and reads the whole reply. The retry wait runs on `clock`.
// When `stop` fires the exchange is abandoned with "The request was
// cancelled.", which nobody shows.
Result<BrainReply> request_brain_turn(const BrainRequest& request, Clock& clock, const BrainTurnLimits& limits = {},
                                      std::stop_token stop = {});

// The whole body of one successful reply. Calls that never received an id
// get "call_<32 hex digits>_<position>".
Result<BrainReply> parse_brain_reply(std::string_view body);

}  // namespace nimbrel
