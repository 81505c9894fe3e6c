#pragma once
// What every answer road shares: the question as the answer command prepared
// it, where the answer's events and history entry go, and the loop that sends
// one streamed request and relays its pieces.
//
// Events (to all windows): "ai-chunk" with each non-empty piece as a JSON
// string, "ai-done" with null at the end, "ai-error" with a failure text.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "history/history.h"
#include "net/http_client.h"

namespace nimbrel {

inline constexpr std::string_view kChunkEvent = "ai-chunk";
inline constexpr std::string_view kDoneEvent = "ai-done";
inline constexpr std::string_view kErrorEvent = "ai-error";

// Sends an event to every window; a failed emit is ignored by the caller.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// `add_history_entry` on the user's data folder.
using HistoryWriter = std::function<void(SessionEntry entry, std::uint64_t max)>;

struct AnswerQuestion {
  std::string prompt;                    // the user text
  std::string model;
  std::vector<nlohmann::json> conversation;  // earlier turns, oldest first
  std::string query;                     // the three history texts
  std::string content_type;
  std::string context_preview;
  std::optional<std::string> system;
  std::optional<std::vector<std::string>> images;  // base64 JPEG texts
};

struct AnswerSink {
  EventEmitter emit;
  HistoryWriter add_history;
  std::function<std::string()> now_text;  // RFC 3339 UTC; unset: the system clock
  std::stop_token stop;                   // ends a transfer in flight

  void chunk(std::string_view piece) const;
  void done() const;
  void error(std::string_view text) const;
  // The history entry of a finished answer: a new v4 id, the time now, an
  // empty tool-call list.
  void record(const AnswerQuestion& question, std::string response, std::uint64_t max) const;
};

// One complete line of a reply stream: the piece it carries (may be empty),
// whether the answer ends with it, the failure an error record reports, and
// whether the line was one of the road's records at all (a body without any
// is no reply, see reply_ending.h).
struct LineStep {
  std::string piece;
  bool stop = false;
  std::optional<std::string> error;
  bool record = false;
};

// How one road turns failures into texts and lines into pieces.
struct AnswerRoad {
  // The request could not be sent (the client's text given).
  std::function<std::string(const std::string&)> send_failure;
  // A status outside 200..299 with the decoded body (empty when unreadable):
  // the "ai-error" text and the returned text.
  std::function<std::pair<std::string, std::string>(const HttpHead&, const std::string&)> status_failure;
  // Reading broke off mid-stream (the client's text given).
  std::function<std::string(const std::string&)> read_failure;
  // An error record inside the stream (its text given); unset: the text itself.
  std::function<std::string(const std::string&)> stream_failure;
  std::function<LineStep(std::string_view line)> read_line;
};

// Sends `request`, relays the pieces of every complete line as "ai-chunk" in
// order, then, when the reply ended well (reply_ending.h: a stop line, or the
// end of a body that held a record of the road), sends "ai-done" and writes
// the history entry with `history_max`. A send failure, a broken stream and a
// line past its bound return the road's text without events; an error
// status, an error record inside the stream, a body without any record of
// the road and an answer past kMaxReplyBytes send "ai-error" (no "ai-done",
// no history entry). A stop requested through the sink gives "The request was
// cancelled." and nothing more.
Result<void> relay_answer(const AnswerSink& sink, const AnswerQuestion& question, const HttpRequest& request,
                          const AnswerRoad& road, std::uint64_t history_max);

// "HTTP 404 Not Found: <body>", or the text at "error" then "message" when the
// body is JSON holding a string there (the vendors' own refusal, even empty).
std::string vendor_error_text(const HttpHead& head, std::string_view body);

// "Connection error: <client text>"
std::string connection_error_text(std::string_view client_text);

}  // namespace nimbrel
