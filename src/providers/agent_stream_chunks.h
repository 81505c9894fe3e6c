#pragma once
// Normalised pieces of an agent-turn stream. The three stream shapes
// (OpenAI-compatible and Anthropic server-sent events, Ollama's JSON lines)
// are rewritten into Ollama's line form: "message" {"content",
// "tool_call_delta"}, "done", "error", "finish_reason".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"
#include "providers/anthropic_stream.h"

namespace nimbrel {

struct ChunkMsg {
  std::optional<std::string> content;
  // One fragment of the first native tool call, exactly as the provider sent it.
  std::optional<nlohmann::json> tool_call_delta;
};

struct StreamChunk {
  std::optional<ChunkMsg> message;
  std::optional<bool> done;
  std::optional<std::string> error;
  std::optional<std::string> finish_reason;

  bool is_done() const { return done.value_or(false); }
};

// By member name from an object (absent and null both mean not given), by
// position from a list of exactly four (two for ChunkMsg) elements.
Result<void> read_json(const JsonValue& value, ChunkMsg& out);
Result<void> read_json(const JsonValue& value, StreamChunk& out);
Result<StreamChunk> read_stream_chunk(const nlohmann::json& value);

// One decoded line of a turn's body (without its LF) and the `provider`
// setting; nothing for a line that carries nothing the loop needs. An error
// event of any shape becomes {"error": text}; a finish reason "tool_calls"
// gives done together with the event's last fragment. Never fails.
std::optional<nlohmann::json> parse_stream_line(std::string_view line, std::string_view provider);

// parse_stream_line, then read_stream_chunk; nothing when either gives nothing.
std::optional<StreamChunk> stream_chunk_from_line(std::string_view line, std::string_view provider);

// One line of a reply as StreamLines reads it.
struct StreamLine {
  // The line was one of the stream's records, even one that carries nothing
  // the loop needs (a role, a finish reason "stop", an Anthropic
  // "message_start"). A body without any is no reply at all.
  bool record = false;
  std::optional<nlohmann::json> value;  // as parse_stream_line gives it
  std::optional<StreamChunk> chunk;     // the value read as a chunk
};

// The lines of one reply, in order: Anthropic's error events span an
// "event: error" line and the data after it, so the reader keeps that state
// (the answer road's AnthropicLines). The other roads read each line alone.
class StreamLines {
 public:
  explicit StreamLines(std::string_view provider);
  StreamLine read(std::string_view line);

 private:
  std::string provider_;
  AnthropicLines anthropic_;
};

}  // namespace nimbrel
