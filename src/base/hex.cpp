/*
 * Looks up each byte's two halves in a digit table; the text overload only reinterprets its bytes
 * and forwards to the span one.
 */
#include "base/hex.h"

namespace nimbrel {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0x4F gives "4f".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  // Unsigned bytes keep values from 0x80 up from becoming negative table indexes.
  return hex_lower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace nimbrel
