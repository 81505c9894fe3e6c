#include "base/json_member.h"
#include "providers/anthropic_stream.h"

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
  blocks.push_back({{"type", "text"}, {"text", question.prompt}});
  messages.push_back({{"role", "user"}, {"content", std::move(blocks)}});

  json body = {{"max_tokens", kAnthropicMaxTokens},
               {"messages", std::move(messages)},
               {"model", question.model},
               {"stream", true}};
  if (question.system && !question.system->empty()) body["system"] = *question.system;
  return body;
}

LineStep read_anthropic_line(std::string_view line) {
  auto payload = sse_data(line);
  if (!payload) return {};
  auto event = json::parse(*payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return {};
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return {};
  if (*type == "message_stop") return {.piece = {}, .stop = true, .error = std::nullopt};
  if (*type == "error") {
    auto error = event.find("error");
    if (error == event.end() || error->is_null()) return {};
    return {.piece = {}, .stop = true, .error = stream_error_text(*error)};
  }
  if (*type != "content_block_delta") return {};
  auto delta = event.find("delta");
  if (delta == event.end() || !delta->is_object()) return {};
  auto text = delta->find("text");
  if (text == delta->end() || !text->is_string()) return {};
  return {.piece = text->get<std::string>(), .stop = false, .error = std::nullopt};
}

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
  road.read_line = read_anthropic_line;
  return relay_answer(sink, question, request, road, history_max);
}

}  // namespace nimbrel
