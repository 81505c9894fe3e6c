// libFuzzer target for the ACP framing: the input is everything an agent
// writes to its standard output while one request waits for its reply. Not
// part of the CMake build; build it by hand with clang 16 or later against
// the static libraries of a build folder, for example:
//
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I src -I tests/agents \
//     tests/agents/acp_framing_fuzz.cpp build-acp/src/agents/libnimbrel_agents.a \
//     build-acp/src/platform/libnimbrel_platform_fake.a build-acp/src/platform/libnimbrel_platform.a \
//     build-acp/src/settings/libnimbrel_settings.a build-acp/src/base/libnimbrel_base.a \
//     -lfmt -licuuc -o /tmp/acp_framing_fuzz
//   /tmp/acp_framing_fuzz -max_len=8192 -max_total_time=60
//
// agents_tests runs the same body over generated inputs (AcpFraming.*).
#include <cstddef>
#include <cstdint>
#include <string>

#include "acp_framing_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::test::probe_acp_framing(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
