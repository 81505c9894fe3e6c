// libFuzzer target for the tagged tool-call reader. Not part of the CMake
// build; build and run it by hand with clang 16 or later (clang 14 cannot
// compile libstdc++ 12's std::expected):
//
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I src \
//     tests/agent/tagged_reader_fuzz.cpp src/agent/tagged_calls.cpp \
//     src/base/json_reader.cpp src/base/utf8.cpp src/base/text.cpp \
//     -lfmt -licuuc -o /tmp/tagged_reader_fuzz
//   /tmp/tagged_reader_fuzz -max_len=4096 -max_total_time=60
//
// Without a suitable clang, link this file with g++ -fsanitize=address,undefined
// and a small main() that feeds generated inputs to LLVMFuzzerTestOneInput.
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
