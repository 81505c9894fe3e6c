// Base64 in its four configurations: decoding is strict, so whatever decodes
// encodes back to the same text, and any bytes encode and decode to themselves.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace nimbrel;
  for (const Base64Config config : {kBase64Standard, kBase64StandardNoPad, kBase64UrlSafe, kBase64UrlSafeNoPad}) {
    if (auto bytes = base64_decode(text, config); bytes && base64_encode(*bytes, config) != text) std::abort();
    auto back = base64_decode(base64_encode(text, config), config);
    if (!back || *back != text) std::abort();
  }
  return 0;
}
