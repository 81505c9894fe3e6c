#include "providers/agent_stream_chunks.h"

#include <cstddef>

#include "base/text.h"
#include "net/line_reader.h"
#include "providers/provider_errors.h"

namespace nimbrel {

using nlohmann::json;

namespace {

// Lines nested deeper than the strict reader allows carry no chunk; refusing
// them before parsing keeps later recursive walks of the value bounded.
constexpr std::size_t kMaxNesting = 127;

bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<json> parse_payload(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The first tool-call fragment that belongs to the first call: index 0, or
// an index that is no non-negative integer at all.
const json* first_call_fragment(const json& tool_calls) {
  for (const auto& element : tool_calls) {
    const json* index = member(element, "index");
    if (index == nullptr || !is_non_negative_integer(*index)) return &element;
    if (index->get<std::uint64_t>() == 0) return &element;
  }
  return nullptr;
}

// The message a compatible event's delta carries: the first call's fragment
// when the delta has a tool-call list (its content is then not looked at),
// otherwise non-empty content.
std::optional<json> compatible_message(const json& choice) {
  const json* delta = member(choice, "delta");
  if (delta == nullptr) return std::nullopt;
  if (const json* tool_calls = member(*delta, "tool_calls"); tool_calls != nullptr && tool_calls->is_array()) {
    const json* fragment = first_call_fragment(*tool_calls);
    if (fragment == nullptr) return std::nullopt;
    return json{{"tool_call_delta", *fragment}};
  }
  const json* content = member(*delta, "content");
  if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    return json{{"content", *content}};
  }
  return std::nullopt;
}

// An error event of the stream; the managed service's text goes through its
// screening so that vendor details never reach the user.
json error_chunk(const json& error, std::string_view provider) {
  std::string text = stream_error_text(error);
  if (provider == "managed") text = service_stream_error_message(text);
  return json{{"error", std::move(text)}};
}

std::optional<json> parse_compatible(std::string_view line, std::string_view provider) {
  auto payload = sse_data(line);
  if (!payload) return std::nullopt;
  if (*payload == "[DONE]") return json{{"done", true}};
  auto event = parse_payload(*payload);
  if (!event) return std::nullopt;
  if (const json* error = member(*event, "error"); error != nullptr && !error->is_null()) {
    return error_chunk(*error, provider);
  }
  const json* choices = member(*event, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const json& choice = choices->front();
  auto message = compatible_message(choice);
  const json* finish = member(choice, "finish_reason");
  if (finish != nullptr && finish->is_string() && finish->get_ref<const std::string&>() == "tool_calls") {
    // The last fragment of a call may come with the finish reason.
    json done{{"done", true}, {"finish_reason", "tool_calls"}};
    if (message) done["message"] = std::move(*message);
    return done;
  }
  if (!message) return std::nullopt;
  return json{{"done", false}, {"message", std::move(*message)}};
}

std::optional<json> parse_anthropic(std::string_view line) {
  auto payload = sse_data(line);
  if (!payload) return std::nullopt;
  auto event = parse_payload(*payload);
  if (!event) return std::nullopt;
  const json* type = member(*event, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "message_stop") return json{{"done", true}};
  if (name == "error") {
    const json* error = member(*event, "error");
    if (error == nullptr || error->is_null()) return std::nullopt;
    return error_chunk(*error, "anthropic");
  }
  if (name != "content_block_delta") return std::nullopt;
  const json* delta = member(*event, "delta");
  const json* text = delta != nullptr ? member(*delta, "text") : nullptr;
  if (text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty()) {
    return json{{"done", false}, {"message", {{"content", *text}}}};
  }
  return std::nullopt;
}

}  // namespace

Result<void> read_json(const JsonValue& value, ChunkMsg& out) {
  RecordReader reader("ChunkMsg");
  reader.field("content", out.content).field("tool_call_delta", out.tool_call_delta);
  return reader.read(value);
}

Result<void> read_json(const JsonValue& value, StreamChunk& out) {
  RecordReader reader("StreamChunk");
  reader.field("message", out.message)
      .field("done", out.done)
      .field("error", out.error)
      .field("finish_reason", out.finish_reason);
  return reader.read(value);
}

Result<StreamChunk> read_stream_chunk(const json& value) { return read_as<StreamChunk>(from_nlohmann(value)); }

std::optional<json> parse_stream_line(std::string_view line, std::string_view provider) {
  const std::string_view text = trim(line);
  if (text.empty()) return std::nullopt;
  if (provider == "groq" || provider == "openai" || provider == "managed") return parse_compatible(text, provider);
  if (provider == "anthropic") return parse_anthropic(text);
  return parse_payload(text);
}

std::optional<StreamChunk> stream_chunk_from_line(std::string_view line, std::string_view provider) {
  auto value = parse_stream_line(line, provider);
  if (!value) return std::nullopt;
  auto chunk = read_stream_chunk(*value);
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

}  // namespace nimbrel
