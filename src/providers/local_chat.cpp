/*
 * Turns chat requests into the JSON that the local model server expects and its reply lines back
 * into ChatChunk records. A reply line passes through ndjson_record, then through the read_json
 * overloads, which list the fields of each record.
 */
#include "providers/local_chat.h"

#include "core/endpoints.h"
#include "net/http_client.h"
#include "net/line_reader.h"

namespace nimbrel {

// ordered_json keeps keys in the order of insertion, so the order of the assignments here is the
// order on the wire.
nlohmann::ordered_json chat_request_json(const ChatRequest& request) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& message : request.messages) {
    nlohmann::ordered_json m;
    m["role"] = message.role;
    m["content"] = message.content;
    if (message.images) m["images"] = *message.images;
    messages.push_back(std::move(m));
  }
  nlohmann::ordered_json out;
  out["model"] = request.model;
  out["messages"] = std::move(messages);
  out["stream"] = request.stream;
  return out;
}

Result<void> read_json(const JsonValue& value, ChunkMessage& out) {
  RecordReader reader("ChunkMessage");
  reader.field("content", out.content);
  return reader.read_object(value);
}

Result<void> read_json(const JsonValue& value, ChatChunk& out) {
  RecordReader reader("ChatChunk");
  reader.field("message", out.message);
  reader.field("done", out.done);
  reader.field("error", out.error);
  return reader.read_object(value);
}

// A blank line and a malformed one give the same empty result, so a caller cannot tell them apart
// and simply passes over both.
std::optional<ChatChunk> read_chat_chunk(std::string_view line) {
  auto record = ndjson_record(line);
  if (!record) return std::nullopt;
  auto chunk = read_json_text<ChatChunk>(*record);
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

std::string local_model_base(const Endpoints& endpoints) {
  return endpoints.get("local_model", kLocalModelBase);
}

std::string local_chat_url(std::string_view base) { return join_url(base, "/api/chat"); }
std::string local_tags_url(std::string_view base) { return join_url(base, "/api/tags"); }

// num_predict limits the reply to 3 tokens, which keeps the test short.
nlohmann::json model_test_body(std::string_view model) {
  return {{"model", std::string(model)},
          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Hi"}}})},
          {"stream", false},
          {"options", {{"num_predict", 3}}}};
}

}  // namespace nimbrel
