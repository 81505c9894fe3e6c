/*
 * Trims, compares, case-maps, counts and cuts UTF-8 text. Trimming decodes one scalar at a time
 * through decode_at and tests it for white space, while counting and cutting only tell
 * continuation bytes from the others. Trimming and cutting return views into the caller's text,
 * which last no longer than its storage; case mapping, done by ICU, builds new strings.
 */
#include "base/text.h"

#include <climits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace nimbrel {
namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Decodes the scalar starting at `at` and reports its byte length. A
// truncated or broken sequence counts as one U+FFFD byte, so callers that get
// outside text never step past its end or mistake it for white space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length; 0 marks a byte that cannot start a sequence, which is a
  // continuation byte or 0xF8 and above. C2 A0 gives length 2 and (0x02 << 6) | 0x20 = 0xA0, the
  // no-break space.
  length = b0 < 0x80 ? 1 : b0 < 0xC0 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF8 ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(text[at + i])) {
      length = 1;
      return 0xFFFD;
    }
  }
  const auto cont = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(text[at + i]) & 0x3F; };
  switch (length) {
    case 1: return b0;
    case 2: return ((b0 & 0x1F) << 6) | cont(1);
    case 3: return ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    default: return ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
}

template <class Map>
std::string case_map(std::string_view text, Map map) {
  // ICU measures lengths in 32-bit units; larger texts are left as they are.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" selects the root locale: no Turkish or Lithuanian special cases.
  map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
      status);
  // On an ICU error the partial output is dropped and the text comes back unmapped.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_at(text, at, length))) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back from the last byte to the lead byte of the final character: for "a" followed by
    // E3 80 80, start goes from 3 to 1, U+3000 is decoded and end becomes 1.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  // The lambda lets the argument list choose among ICU's overloads; the bare function name would
  // be ambiguous as a template argument.
  return case_map(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
  return case_map(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  // A scalar has exactly one byte that is not a continuation byte, so C3 A9 counts once.
  for (char byte : text) count += is_continuation(byte) ? 0 : 1;
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Each pass takes one lead byte and its continuation bytes: two characters of "héllo" are 3
  // bytes.
  for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) {
    ++at;
    while (at < text.size() && is_continuation(text[at])) ++at;
  }
  return text.substr(0, at);
}

}  // namespace nimbrel
