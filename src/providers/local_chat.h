#pragma once
// The chat protocol of a local model server (Ollama): the streamed request
// record, the newline-delimited reply records and the server addresses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"

namespace nimbrel {

class Endpoints;

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<std::string>> images;  // key left out when absent
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = true;
};

struct ChunkMessage {
  std::string content;
};

struct ChatChunk {
  std::optional<ChunkMessage> message;  // absent or null: no message
  std::optional<bool> done;             // absent or null: not done
  std::optional<nlohmann::json> error;  // a failure the server reports inside the stream
};

// Keys in order: "model", "messages", "stream"; a message: "role",
// "content", then "images" only when it has a list (an empty one included).
nlohmann::ordered_json chat_request_json(const ChatRequest& request);

Result<void> read_json(const JsonValue& value, ChunkMessage& out);
Result<void> read_json(const JsonValue& value, ChatChunk& out);

// One line of the reply stream: the record, or nothing for a blank line or a
// line that is not a valid ChatChunk.
std::optional<ChatChunk> read_chat_chunk(std::string_view line);

// The local model server of the overlay road and the model test (the
// `ollama_base_url` setting is not used there). Named endpoint "local_model"
// so tests can point it at loopback.
inline constexpr std::string_view kLocalModelBase = "http://localhost:11434";
std::string local_model_base(const Endpoints& endpoints);

// `base` without trailing "/" followed by "/api/chat" / "/api/tags".
std::string local_chat_url(std::string_view base);
std::string local_tags_url(std::string_view base);

// The model test's one-shot request: {"messages": [{"content": "Hi", "role":
// "user"}], "model": ..., "options": {"num_predict": 3}, "stream": false}.
nlohmann::json model_test_body(std::string_view model);

}  // namespace nimbrel
