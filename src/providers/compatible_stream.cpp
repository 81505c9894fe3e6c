/*
 * Streams an answer from a chat-completions endpoint and holds the model choice that stream_answer
 * applies before any road. The request body is built from the question, and read_compatible_line,
 * which keeps no state, turns each reply line into a step for relay_answer. Whether the endpoint
 * belongs to the managed service is worked out once from its address, and that flag selects the
 * wording of every failure.
 */
#include "base/json_member.h"
#include "providers/compatible_stream.h"

#include <fmt/core.h>

#include "net/line_reader.h"
#include "providers/provider_errors.h"

namespace nimbrel {

using nlohmann::json;

AnswerModel pick_answer_model(std::string model, std::optional<std::vector<std::string>> images,
                              std::string_view vision_model, std::string_view provider) {
  // "managed" is tested first, so a set vision_model has no effect there and the images stay with
  // the chosen model.
  if (provider == "managed" || !images || images->empty()) return {std::move(model), std::move(images)};
  // With model "a", one image and vision_model "b" the result is "b" with the image; with an empty
  // vision_model it is "a" without it.
  if (!vision_model.empty()) return {std::string(vision_model), std::move(images)};
  return {std::move(model), std::nullopt};
}

json compatible_chat_body(const AnswerQuestion& question) {
  json messages = json::array();
  if (question.system && !question.system->empty()) {
    messages.push_back({{"role", "system"}, {"content", *question.system}});
  }
  for (const auto& entry : question.conversation) {
    messages.push_back({{"role", member_or_null(entry, "role")}, {"content", member_or_null(entry, "content")}});
  }
  // The content is a plain string unless images go along; then it becomes a list of parts, images
  // first and the prompt last.
  json content = question.prompt;
  if (question.conversation.empty() && question.images && !question.images->empty()) {
    content = json::array();
    for (const auto& image : *question.images) {
      // The stored text is bare base64, so it needs the data prefix: "QUJD" goes out as
      // "data:image/jpeg;base64,QUJD".
      content.push_back(
          {{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:image/jpeg;base64,{}", image)}}}});
    }
    content.push_back({{"type", "text"}, {"text", question.prompt}});
  }
  messages.push_back({{"role", "user"}, {"content", std::move(content)}});

  json body = {{"messages", std::move(messages)}, {"stream", true}};
  if (!question.model.empty()) body["model"] = question.model;
  return body;
}

LineStep read_compatible_line(std::string_view line) {
  auto payload = sse_data(line);
  if (!payload) return {};
  // "[DONE]" is not valid JSON, so it has to be recognised before the parse, which would discard
  // it and lose the stop.
  if (*payload == "[DONE]") return {.piece = {}, .stop = true, .error = std::nullopt, .record = true};
  auto chunk = json::parse(*payload, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return {};
  const LineStep nothing{.piece = {}, .stop = false, .error = std::nullopt, .record = true};
  // A chunk with "error": null is read as an ordinary chunk; only a value that is not null ends
  // the answer.
  if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
    return {.piece = {}, .stop = true, .error = stream_error_text(*error), .record = true};
  }
  auto choices = chunk.find("choices");
  // A chunk without choices, such as one that only reports usage, is a valid record with no text.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return nothing;
  const json& first = choices->front();
  if (!first.is_object()) return nothing;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return nothing;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return nothing;
  return {.piece = content->get<std::string>(), .stop = false, .error = std::nullopt, .record = true};
}

Result<void> stream_openai_compatible(const AnswerSink& sink, const AnswerQuestion& question,
                                      const CompatibleEndpoint& endpoint, std::uint64_t history_max) {
  // Every string starts with the empty string, so without the first test an unset base would make
  // each endpoint count as managed.
  const bool managed =
      !endpoint.service_api_base.empty() && endpoint.url.starts_with(endpoint.service_api_base);

  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = {{"Authorization", fmt::format("Bearer {}", endpoint.key)}};
  request.body = json_body(compatible_chat_body(question));
  request.connect_timeout = kStreamConnectTimeout;
  request.ca_file = endpoint.ca_file;

  AnswerRoad road;
  road.send_failure = [managed](const std::string& client) {
    return managed ? std::string(kServiceUnreachableText) : connection_error_text(client);
  };
  road.status_failure = [managed](const HttpHead& head, const std::string& body) {
    std::string text = managed ? service_error_message(head.status, body) : vendor_error_text(head, body);
    return std::pair{text, text};
  };
  road.read_failure = [managed](const std::string& client) {
    return managed ? std::string(kReplyCutOffText) : client;
  };
  // Receives the text that read_compatible_line drew from the error record; only the managed
  // service has it turned into a sentence of its own.
  road.stream_failure = [managed](const std::string& text) {
    return managed ? service_stream_error_message(text) : text;
  };
  road.read_line = read_compatible_line;
  return relay_answer(sink, question, request, road, history_max);
}

}  // namespace nimbrel
