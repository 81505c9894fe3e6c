// The provider stream decoders: every line of a streamed reply goes through
// the answer decoders (chat completions, Anthropic messages, a local Ollama
// server) and the agent loop's chunk reader for each provider.
//
// Checked, whatever the bytes: the line reader yields the same lines however
// the bytes are cut into network reads, one line for each LF and none
// holding one, every line valid UTF-8; and every text the decoders take out
// of the lines, put together, is valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "net/line_reader.h"
#include "providers/agent_stream_chunks.h"
#include "providers/anthropic_stream.h"
#include "providers/compatible_stream.h"
#include "providers/local_chat.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// The lines of `bytes` and a final LF, the bytes fed in two reads cut at `cut`.
std::vector<std::string> lines_of(std::string_view bytes, std::size_t cut) {
  nimbrel::LineReader reader;
  std::vector<std::string> lines;
  const auto take = [&] {
    while (auto line = reader.next_line()) lines.emplace_back(*line);
  };
  reader.feed(bytes.substr(0, cut));
  take();
  reader.feed(bytes.substr(cut));
  reader.feed("\n");
  take();
  check(reader.pending_bytes() == 0);
  return lines;
}

void add_step(std::string& text, const nimbrel::LineStep& step) {
  text += step.piece;
  if (step.error) text += *step.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = lines_of(bytes, 0);
  check(lines.size() == static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  if (size > 0) check(lines_of(bytes, data[0] % (size + 1)) == lines);

  std::string text;
  for (const std::string& line : lines) {
    check(line.find('\n') == std::string::npos && nimbrel::utf8_valid(line));
    add_step(text, nimbrel::read_compatible_line(line));
    add_step(text, nimbrel::read_anthropic_line(line));
    if (auto chunk = nimbrel::read_chat_chunk(line); chunk && chunk->message) text += chunk->message->content;
    for (std::string_view provider : {"managed", "openai", "groq", "anthropic", "local"}) {
      const auto chunk = nimbrel::stream_chunk_from_line(line, provider);
      if (!chunk) continue;
      if (chunk->message && chunk->message->content) text += *chunk->message->content;
      if (chunk->error) text += *chunk->error;
      if (chunk->finish_reason) text += *chunk->finish_reason;
    }
  }
  check(nimbrel::utf8_valid(text));
  return 0;
}
