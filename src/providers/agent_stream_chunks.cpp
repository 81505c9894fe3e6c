#include "providers/agent_stream_chunks.h"

#include <cstddef>

#include "base/text.h"
#include "net/line_reader.h"
#include "providers/anthropic_stream.h"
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

// A line as one road reads it: whether it was a record of the stream, and
// the normalised value when it carries something the loop needs.
struct Parsed {
  bool record = false;
  std::optional<json> value;
};

Parsed parse_compatible(std::string_view line, std::string_view provider) {
  auto payload = sse_data(line);
  if (!payload) return {};
  if (*payload == "[DONE]") return {true, json{{"done", true}}};
  auto event = parse_payload(*payload);
  if (!event || !event->is_object()) return {};
  if (const json* error = member(*event, "error"); error != nullptr && !error->is_null()) {
    return {true, error_chunk(*error, provider)};
  }
  const json* choices = member(*event, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {true, std::nullopt};
  const json& choice = choices->front();
  auto message = compatible_message(choice);
  const json* finish = member(choice, "finish_reason");
  if (finish != nullptr && finish->is_string() && finish->get_ref<const std::string&>() == "tool_calls") {
    // The last fragment of a call may come with the finish reason.
    json done{{"done", true}, {"finish_reason", "tool_calls"}};
    if (message) done["message"] = std::move(*message);
    return {true, std::move(done)};
  }
  if (!message) return {true, std::nullopt};
  return {true, json{{"done", false}, {"message", std::move(*message)}}};
}

// Anthropic's events are read by the answer road's own reader, so an error
// event of any shape fails the reply on both roads alike.
Parsed parse_anthropic(std::string_view line, AnthropicLines& lines) {
  LineStep step = lines.read(line);
  if (step.error) return {true, json{{"error", std::move(*step.error)}}};
  if (step.stop) return {true, json{{"done", true}}};
  if (!step.piece.empty()) return {true, json{{"done", false}, {"message", {{"content", std::move(step.piece)}}}}};
  return {step.record, std::nullopt};
}

Parsed parse_local(std::string_view line) {
  auto value = parse_payload(line);
  if (!value) return {};
  // An error of any shape is text in the normalised form, as on the answer road.
  if (const json* error = member(*value, "error"); error != nullptr && !error->is_null()) {
    return {true, error_chunk(*error, "ollama")};
  }
  return {true, std::move(value)};
}

StreamLine stream_line(Parsed parsed) {
  StreamLine out;
  out.value = std::move(parsed.value);
  if (!out.value) {
    out.record = parsed.record;
    return out;
  }
  auto chunk = read_stream_chunk(*out.value);
  // A value the loop cannot read as a chunk is no record of the stream.
  out.record = parsed.record && chunk.has_value();
  if (chunk) out.chunk = std::move(*chunk);
  return out;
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

StreamLines::StreamLines(std::string_view provider) : provider_(provider) {}

StreamLine StreamLines::read(std::string_view line) {
  const std::string_view text = trim(line);
  if (provider_ == "anthropic") {
    // Blank lines end an event there, so they go to its reader too.
    auto parsed = parse_anthropic(text, anthropic_);
    return stream_line(std::move(parsed));
  }
  if (text.empty()) return {};
  if (provider_ == "groq" || provider_ == "openai" || provider_ == "managed") {
    return stream_line(parse_compatible(text, provider_));
  }
  return stream_line(parse_local(text));
}

std::optional<json> parse_stream_line(std::string_view line, std::string_view provider) {
  return StreamLines(provider).read(line).value;
}

std::optional<StreamChunk> stream_chunk_from_line(std::string_view line, std::string_view provider) {
  return StreamLines(provider).read(line).chunk;
}

}  // namespace nimbrel
