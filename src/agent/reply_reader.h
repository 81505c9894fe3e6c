#pragma once
// Reading the streamed reply of one agent iteration: the answer text is shown
// piece by piece as "ai-chunk" until a tagged call's opening tag appears, the
// pieces of a native function call are gathered, and when the reply ended
// well (providers/reply_ending.h) the call it asks for (if any) is
// recognised. A reply that failed carries no call and no answer.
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
#include "providers/reply_ending.h"

namespace nimbrel {

inline constexpr std::chrono::milliseconds kReplyIdleLimit = std::chrono::seconds(15);

struct ReplyOutcome {
  std::string reply_text;         // all text content, in the order received
  std::optional<ToolCall> call;   // the recognised call
  bool text_shown = false;        // some text was sent as "ai-chunk"
  // The reply failed (an error record, a broken body, silence, a bound, no
  // readable record) or a native call's arguments never arrived whole:
  // "ai-error" has gone out, `call` is empty and `reply_text` is no answer.
  bool failed = false;
};

using EventSender = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Reads `response` to its end, to a stop chunk, or until nothing arrives for
// `idle_limit` (which fails the reply). Sends "ai-chunk", "ai-error" and
// "agent-clear-preamble".
ReplyOutcome read_reply(HttpStream& response, std::string_view provider, const EventSender& emit,
                        std::chrono::milliseconds idle_limit = kReplyIdleLimit);

// The log line of a reply (or a screen description) that stayed silent.
void log_idle_timeout(std::chrono::milliseconds idle_limit);
// The log line of a reply that ended otherwise than well or by an error
// record (the error record's text goes to the user instead); none for those.
void log_reply_ending(const ReplyEnding& ending, std::chrono::milliseconds idle_limit);

// The same over any source of body reads; `idle_limit` only names the limit
// in the log line when `next` reports silence. A line longer than `max_line`
// or text and arguments together past `max_kept` fail the reply.
ReplyOutcome read_reply_from(const std::function<Result<BodyRead>()>& next, std::string_view provider,
                             const EventSender& emit, std::chrono::milliseconds idle_limit = kReplyIdleLimit,
                             std::size_t max_line = kMaxLineBytes, std::size_t max_kept = kMaxReplyBytes);

}  // namespace nimbrel
