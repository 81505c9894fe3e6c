#pragma once
// Walking UTF-8 text that may be ill-formed, without reading past its end.
// Internal to the agent unit.
#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrel::agent_detail {

// The scalar value of the well-formed sequence at `at` and its length; nothing
// (length 1) for an ill-formed or truncated one. `at` must be < text.size().
inline std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t at, std::size_t& length) {
  length = 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  length = n;
  return value;
}

}  // namespace nimbrel::agent_detail
