/*
 * Relays one streamed answer: text pieces go out as chunk events while they are also collected,
 * and a complete reply ends with the done event and then a history entry. The road supplies the
 * line reader and the wording of failures, the sink the callbacks and the stop signal. Every
 * failure is returned as text, but an error event is sent as well only for a refused status, an
 * error record, or a reply that is too large or unreadable.
 */
#include "providers/answer_events.h"

#include <chrono>

#include <fmt/core.h>

#include "base/time_text.h"
#include "base/uuid.h"
#include "providers/reply_ending.h"

namespace nimbrel {

void AnswerSink::chunk(std::string_view piece) const {
  if (emit) emit(kChunkEvent, nlohmann::json(std::string(piece)));
}

void AnswerSink::done() const {
  if (emit) emit(kDoneEvent, nlohmann::json(nullptr));
}

void AnswerSink::error(std::string_view text) const {
  if (emit) emit(kErrorEvent, nlohmann::json(std::string(text)));
}

// Without a history callback nothing is built. A set `now_text` replaces the system clock as the
// source of the timestamp.
void AnswerSink::record(const AnswerQuestion& question, std::string response, std::uint64_t max) const {
  if (!add_history) return;
  SessionEntry entry;
  entry.id = uuid_v4();
  entry.timestamp = now_text ? now_text() : format_rfc3339_utc(std::chrono::system_clock::now());
  entry.content_type = question.content_type;
  entry.context_preview = question.context_preview;
  entry.query = question.query;
  entry.response = std::move(response);
  add_history(std::move(entry), max);
}

std::string connection_error_text(std::string_view client_text) {
  return fmt::format("Connection error: {}", client_text);
}

// {"error":{"message":"bad key"}} gives "bad key". With {"error":"bad key"} or a body that is not
// JSON, the status and the whole body are shown instead; parsing with exceptions off lets such
// bodies fall through.
std::string vendor_error_text(const HttpHead& head, std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return fmt::format("HTTP {}: {}", head.status_text(), body);
}

namespace {

// The body of a failed reply as text; an unreadable body counts as empty.
std::string failure_body(HttpStream& stream) {
  auto body = stream.read_all();
  if (!body) return {};
  const auto content_type = stream.head().header("content-type");
  return decode_body_text(*body, content_type.value_or(std::string_view()));
}

}  // namespace

Result<void> relay_answer(const AnswerSink& sink, const AnswerQuestion& question, const HttpRequest& request,
                          const AnswerRoad& road, std::uint64_t history_max) {
  auto stream = HttpStream::open(request, sink.stop);
  if (!stream) {
    if (sink.stop.stop_requested()) return fail(std::string(kCancelledText));
    return fail(road.send_failure(stream.error()));
  }
  if (!stream->success()) {
    const std::string body = failure_body(*stream);
    auto [event_text, result_text] = road.status_failure(stream->head(), body);
    sink.error(event_text);
    return fail(std::move(result_text));
  }

  std::string answer;
  const ReplyEnding ending = read_reply_lines(body_pieces(*stream), [&](std::string_view line) {
    LineStep step = road.read_line(line);
    ReplyLine out{.record = step.record, .stop = step.stop, .error = std::move(step.error), .kept = 0};
    // Test out.error here, not step.error, which has been moved from. A line with an error adds no
    // text; otherwise `kept` counts bytes, so "abc" reports 3.
    if (!out.error && !step.piece.empty()) {
      sink.chunk(step.piece);
      answer += step.piece;
      out.kept = step.piece.size();
    }
    return out;
  });
  using Way = ReplyEnding::Way;
  switch (ending.way) {
    case Way::finish_record:
    case Way::body_end: break;
    case Way::broken_body:
    case Way::idle:
      // A stop request can surface as a broken or idle body, so it is checked before the road
      // words the failure.
      if (sink.stop.stop_requested()) return fail(std::string(kCancelledText));
      return fail(road.read_failure(ending.detail.empty() ? *ending.failure : ending.detail));
    case Way::line_too_long: return fail(road.read_failure(*ending.failure));
    case Way::error_record: {
      std::string text = road.stream_failure ? road.stream_failure(*ending.failure) : *ending.failure;
      sink.error(text);
      return fail(std::move(text));
    }
    case Way::too_large:
    case Way::unreadable:
      sink.error(*ending.failure);
      return fail(*ending.failure);
  }
  // Only a complete reply gets here: after a failure, pieces already sent as chunks stay out of
  // the history.
  sink.done();
  sink.record(question, std::move(answer), history_max);
  return {};
}

}  // namespace nimbrel
