#pragma once
// Reading the streamed reply of one agent iteration: the answer text is shown
// piece by piece as "ai-chunk" until a tagged call's opening tag appears, the
// pieces of a native function call are gathered, and when the reply ends the
// call it asks for (if any) is recognised.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_call.h"
#include "core/user_texts.h"
#include "net/http_client.h"
#include "net/line_reader.h"

namespace nimbrel {

inline constexpr std::chrono::milliseconds kReplyIdleLimit = std::chrono::seconds(15);

struct ReplyOutcome {
  std::string reply_text;         // all text content, in the order received
  std::optional<ToolCall> call;   // the recognised call
  bool text_shown = false;        // some text was sent as "ai-chunk"
  // A native call began but its arguments never arrived whole: nothing is
  // carried out, "ai-error" has gone out and the run ends.
  bool call_cut = false;
};

using EventSender = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Reads `response` to its end, to a stop chunk, or until nothing arrives for
// `idle_limit`. Sends "ai-chunk", "ai-error" and "agent-clear-preamble".
ReplyOutcome read_reply(HttpStream& response, std::string_view provider, const EventSender& emit,
                        std::chrono::milliseconds idle_limit = kReplyIdleLimit);

// The log line of a reply (or a screen description) that stayed silent.
void log_idle_timeout(std::chrono::milliseconds idle_limit);

// The same over any source of body reads; `idle_limit` only names the limit
// in the log line when `next` reports silence. A line longer than `max_line`
// ends the reply with "ai-error".
ReplyOutcome read_reply_from(const std::function<Result<BodyRead>()>& next, std::string_view provider,
                             const EventSender& emit, std::chrono::milliseconds idle_limit = kReplyIdleLimit,
                             std::size_t max_line = kMaxLineBytes);

}  // namespace nimbrel
