// The provider stream decoders: every line of a streamed reply goes through
// the answer decoders (chat completions, Anthropic messages, a local Ollama
// server) and the agent loop's chunk reader for each provider.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/line_reader.h"
#include "providers/agent_stream_chunks.h"
#include "providers/anthropic_stream.h"
#include "providers/compatible_stream.h"
#include "providers/local_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::LineReader reader;
  reader.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  reader.feed("\n");
  while (auto line = reader.next_line()) {
    (void)nimbrel::read_compatible_line(*line);
    (void)nimbrel::read_anthropic_line(*line);
    (void)nimbrel::read_chat_chunk(*line);
    for (std::string_view provider : {"managed", "openai", "groq", "anthropic", "local"}) {
      (void)nimbrel::stream_chunk_from_line(*line, provider);
    }
  }
  return 0;
}
