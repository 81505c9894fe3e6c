#pragma once
// How one streamed model reply ended, decided in one place for every road
// (the answer command and the agent run; OpenAI, Groq, the managed service,
// Anthropic, the local server; native and tagged calls). A reply ends well
// only by its finish record or by the clean end of a body that held at least
// one record the road could read. Every other end (an error record, a broken
// body, silence past the limit, a line or a reply past its bound, a body
// without a single readable record) fails it with a sentence; a failed reply
// is never an answer and its calls never run.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"
#include "net/line_reader.h"

namespace nimbrel {

// The most text one reply may collect: its answer and its call's arguments
// together. Far above any real answer; past it the reply fails with
// kReplyTooLargeText instead of taking any amount of memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{32} << 20;
inline constexpr std::string_view kReplyTooLargeText =
    "The reply was longer than 32 MiB, so reading stopped.";
inline constexpr std::string_view kReplyUnreadableText = "The reply could not be read.";

// What one line of a reply gave the road that reads it.
struct ReplyLine {
  bool record = false;                // the line was one of the road's records
  bool stop = false;                  // the finish record: the reply is complete
  std::optional<std::string> error;   // an error record's text: the reply failed
  std::size_t kept = 0;               // bytes of answer or arguments the line added
};

struct ReplyEnding {
  enum class Way { finish_record, body_end, error_record, broken_body, idle, line_too_long, too_large, unreadable };
  Way way = Way::body_end;
  // Set for every way but finish_record and body_end: the sentence the user
  // is shown (the client's own text for a broken body is in `detail`).
  std::optional<std::string> failure;
  std::string detail;

  bool ended_well() const { return !failure; }
};

// Lines are read from `next` until the road's `on_line` gives a finish or an
// error record, the body ends, breaks or falls silent, a line passes
// `max_line`, or what the lines kept passes `max_kept`. A stop requested on
// the road's side is the caller's to tell apart (it shows as a broken body).
ReplyEnding read_reply_lines(const std::function<Result<BodyRead>()>& next,
                             const std::function<ReplyLine(std::string_view line)>& on_line,
                             std::size_t max_line = kMaxLineBytes, std::size_t max_kept = kMaxReplyBytes);

// The pieces of `stream` with no limit on silence (the answer road).
std::function<Result<BodyRead>()> body_pieces(HttpStream& stream);
// The pieces of `stream`, each waited for at most `idle_limit` (the agent road).
std::function<Result<BodyRead>()> body_pieces_within(HttpStream& stream, std::chrono::milliseconds idle_limit);

}  // namespace nimbrel
