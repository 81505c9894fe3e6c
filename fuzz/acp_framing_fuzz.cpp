// The ACP framing: the input is everything an agent writes to its standard
// output while one request waits for its reply (agents_tests runs the same
// body over generated inputs, AcpFraming.*).
#include <cstddef>
#include <cstdint>
#include <string>

#include "acp_framing_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nimbrel::test::probe_acp_framing(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
