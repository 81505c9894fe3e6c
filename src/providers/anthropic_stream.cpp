/*
 * Builds a Messages API request from a question and reads the server-sent events of the reply line
 * by line. stream_anthropic hands relay_answer the request together with an AnthropicLines reader,
 * which turns each line into a piece, a stop, a failure or nothing. The reader remembers between
 * lines whether an error event is open, so each stream needs its own reader and must feed it the
 * lines in order.
 */
#include "base/json_member.h"
#include "providers/anthropic_stream.h"

#include <memory>

#include "base/text.h"
#include "net/line_reader.h"
#include "providers/compatible_stream.h"
#include "providers/provider_errors.h"

namespace nimbrel {

using nlohmann::json;

json anthropic_messages_body(const AnswerQuestion& question) {
  json messages = json::array();
  for (const auto& entry : question.conversation) {
    messages.push_back({{"role", member_or_null(entry, "role")}, {"content", member_or_null(entry, "content")}});
  }
  json blocks = json::array();
  if (question.conversation.empty() && question.images) {
    for (const auto& image : *question.images) {
      blocks.push_back({{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", image}}}});
    }
  }
  // The text block follows any images and is added even when there are none, so the list of blocks
  // is never empty.
  blocks.push_back({{"type", "text"}, {"text", question.prompt}});
  messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});

  json body = {{"max_tokens", kAnthropicMaxTokens},
               {"messages", std::move(messages)},
               {"model", question.model},
               {"stream", true}};
  // The Messages API takes the system text as a top-level field, not as a message with its own
  // role.
  if (question.system && !question.system->empty()) body["system"] = *question.system;
  return body;
}

namespace {

// The failure that the data of an error event reports.
std::string error_data_text(std::string_view payload) {
  auto value = json::parse(payload, nullptr, false);
  // Text that is no JSON is wrapped as a JSON string, so stream_error_text is handed a value in
  // every case.
  if (value.is_discarded()) return stream_error_text(json(std::string(payload)));
  if (value.is_object()) {
    // For {"type":"error","error":{"message":"Busy"}} the inner object is passed on. With only
    // {"type":"error"} the line below passes null, as there is nothing to quote.
    if (auto error = value.find("error"); error != value.end() && !error->is_null()) return stream_error_text(*error);
    if (value.value("type", json()) == "error") return stream_error_text(json());
  }
  return stream_error_text(value);
}

LineStep failed_with(std::string text) {
  return {.piece = {}, .stop = true, .error = std::move(text), .record = true};
}

}  // namespace

LineStep AnthropicLines::read(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty()) {
    error_event_ = false;  // a blank line ends the event
    return {};
  }
  constexpr std::string_view kEventPrefix = "event:";
  constexpr std::string_view kDataPrefix = "data:";
  if (text.starts_with(kEventPrefix)) {
    // Any other event name clears the flag, so an error event does not colour the next one even
    // when no blank line lies between them.
    error_event_ = trim(text.substr(kEventPrefix.size())) == "error";
    return {};
  }
  // This must stand before the JSON checks below, which would silently skip error data that is
  // plain text or no object.
  if (error_event_ && text.starts_with(kDataPrefix)) return failed_with(error_data_text(trim(text.substr(kDataPrefix.size()))));

  auto payload = sse_data(text);
  if (!payload) return {};
  auto event = json::parse(*payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return {};
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return {};
  // An event of another type still proves that the body is a reply of this road, so it counts as a
  // record although it carries no piece.
  const LineStep nothing{.piece = {}, .stop = false, .error = std::nullopt, .record = true};
  if (*type == "message_stop") return {.piece = {}, .stop = true, .error = std::nullopt, .record = true};
  // Catches an error whose data line came without an "event: error" line before it.
  if (*type == "error") return failed_with(error_data_text(*payload));
  if (*type != "content_block_delta") return nothing;
  auto delta = event.find("delta");
  if (delta == event.end() || !delta->is_object()) return nothing;
  // Deltas of other kinds, such as tool input, have no "text" string and add nothing to the
  // answer.
  auto piece = delta->find("text");
  if (piece == delta->end() || !piece->is_string()) return nothing;
  return {.piece = piece->get<std::string>(), .stop = false, .error = std::nullopt, .record = true};
}

LineStep read_anthropic_line(std::string_view line) { return AnthropicLines().read(line); }

Result<void> stream_anthropic(const AnswerSink& sink, const AnswerQuestion& question,
                              const AnthropicEndpoint& endpoint, std::uint64_t history_max) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"x-api-key", endpoint.key}, {"anthropic-version", std::string(kMessagesApiVersion)}};
  request.body = json_body(anthropic_messages_body(question));  // content-type application/json
  request.connect_timeout = kStreamConnectTimeout;
  request.ca_file = endpoint.ca_file;

  AnswerRoad road;
  road.send_failure = [](const std::string& client) { return connection_error_text(client); };
  road.status_failure = [](const HttpHead& head, const std::string& body) {
    std::string text = vendor_error_text(head, body);
    return std::pair{text, text};
  };
  road.read_failure = [](const std::string& client) { return client; };
  // read changes the reader's flag, and copies of this function must share that flag, hence the
  // shared pointer. A new reader for each request starts with no error event open.
  road.read_line = [lines = std::make_shared<AnthropicLines>()](std::string_view line) { return lines->read(line); };
  return relay_answer(sink, question, request, road, history_max);
}

}  // namespace nimbrel
