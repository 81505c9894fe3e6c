#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace nimbrel {
namespace {

constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view symbols) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardSymbols);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafeSymbols);

unsigned byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned byte) {
  return fail(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Config config) {
  const std::string_view symbols =
      config.alphabet == Base64Alphabet::standard ? kStandardSymbols : kUrlSafeSymbols;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
    out += symbols[(n >> 18) & 0x3F];
    out += symbols[(n >> 12) & 0x3F];
    out += symbols[(n >> 6) & 0x3F];
    out += symbols[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = byte_at(bytes, i) << 16;
    if (rest == 2) n |= byte_at(bytes, i + 1) << 8;
    out += symbols[(n >> 18) & 0x3F];
    out += symbols[(n >> 12) & 0x3F];
    if (rest == 2) out += symbols[(n >> 6) & 0x3F];
    if (config.padded) out.append(3 - rest, kPad);
  }
  return out;
}

// Errors are detected in the same order, at the same offsets, as the widely
// used Rust decoder reports them, so the texts users see stay the same.
Result<std::string> base64_decode(std::string_view text, Base64Config config) {
  const DecodeTable& table =
      config.alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;
  const std::size_t rem = text.size() % 4;

  // A lone trailing byte that is not a symbol (a line feed, say) is named first.
  if (rem == 1) {
    const unsigned last = byte_at(text, text.size() - 1);
    if (last != static_cast<unsigned char>(kPad) && table[last] == kInvalid) {
      return invalid_symbol(text.size() - 1, last);
    }
  }

  // Every quad but the last (which may hold padding) must be all symbols.
  std::size_t body = text.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned b = byte_at(text, i + k);
      if (table[b] == kInvalid) return invalid_symbol(i + k, b);
      n = (n << 6) | table[b];
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  // The final 1 to 4 bytes.
  std::size_t morsel_count = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding = 0;
  unsigned last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; body + k < text.size(); ++k) {
    const unsigned b = byte_at(text, body + k);
    if (b == static_cast<unsigned char>(kPad)) {
      // Padding may only follow at least two symbols of the quad.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding_count == 0) first_padding = k;
      ++padding_count;
      continue;
    }
    if (padding_count > 0) return invalid_symbol(body + first_padding, static_cast<unsigned char>(kPad));
    if (table[b] == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    morsels[morsel_count++] = table[b];
  }

  if (!text.empty() && morsel_count < 2) {
    return fail(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  if (config.padded ? (padding_count + morsel_count) % 4 != 0 : padding_count > 0) {
    return fail("Invalid padding");
  }

  const std::size_t byte_count = morsel_count * 6 / 8;
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits that no output byte uses must be zero, so that each byte string has
  // exactly one encoding.
  const std::uint32_t unused = byte_count == 0 ? ~0u : ~0u >> (byte_count * 8);
  if ((n & unused) != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                            body + morsel_count - 1));
  }
  for (std::size_t k = 0; k < byte_count; ++k) {
    out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace nimbrel
