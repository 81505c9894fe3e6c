// The tagged tool-call reader over any model reply text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/tagged_calls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::extract_tool_call_blocks(text);
  (void)nimbrel::parse_tool_call(text);
  (void)nimbrel::strip_code_fence(text);
  (void)nimbrel::extract_json_object(text);
  return 0;
}
