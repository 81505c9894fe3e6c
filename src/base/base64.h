#pragma once
// Base64 (RFC 4648) in the four usual configurations. Decoding is strict:
// no white space, no stray padding, no non-zero trailing bits, and padding as
// the configuration says. Errors are the decoder's own short descriptions,
// e.g. "Invalid symbol 33, offset 4.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 3." and "Invalid padding".
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

enum class Base64Alphabet {
  standard,  // A-Z a-z 0-9 + /
  url_safe,  // A-Z a-z 0-9 - _  (RFC 4648 section 5)
};

struct Base64Config {
  Base64Alphabet alphabet;
  // Encoding writes "=" padding; decoding then requires canonical padding.
  // Without it, encoding writes none and decoding refuses any "=".
  bool padded;
};

inline constexpr Base64Config kBase64Standard{Base64Alphabet::standard, true};
inline constexpr Base64Config kBase64StandardNoPad{Base64Alphabet::standard, false};
inline constexpr Base64Config kBase64UrlSafe{Base64Alphabet::url_safe, true};
inline constexpr Base64Config kBase64UrlSafeNoPad{Base64Alphabet::url_safe, false};

std::string base64_encode(std::string_view bytes, Base64Config config = kBase64Standard);

Result<std::string> base64_decode(std::string_view text, Base64Config config = kBase64Standard);

}  // namespace nimbrel
