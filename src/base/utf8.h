#pragma once
// UTF-8 at the boundary: outside bytes are decoded once, with U+FFFD for every
// ill-formed sequence (maximal-subpart rule, as WHATWG and most runtimes do).
#include <string>
#include <string_view>
#include <cstdint>

namespace nimbrel {

// Bytes -> valid UTF-8; each maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are already well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// UTF-16 code units -> UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Appends the UTF-8 form of one scalar value (must not be a surrogate).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace nimbrel
