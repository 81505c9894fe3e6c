#pragma once
// Unicode-aware text helpers over valid UTF-8: White_Space trimming, full case
// mapping (root locale, final sigma included) and counting or cutting by
// Unicode scalar values, never by bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// True for the characters with the Unicode White_Space property (tab, line
// feed, U+0085, U+00A0, U+2028, U+3000, ...). U+200B and U+FEFF are not.
bool is_unicode_white_space(char32_t c);

// Removes White_Space characters at both ends / the start / the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Whether the two texts are equal when ASCII letters A-Z are folded to a-z
// byte by byte (names of protocols and systems: headers, window classes).
bool ascii_iequal(std::string_view a, std::string_view b);

// Full lower/upper-case mapping with the root locale: multi-character
// mappings ("İ" -> "i̇", "ß" -> "SS") and the Greek final-sigma rule apply.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Number of Unicode scalar values.
std::size_t count_chars(std::string_view text);

// The first `n` scalar values (all of the text when it has fewer); a
// character is never split.
std::string_view take_chars(std::string_view text, std::size_t n);

}  // namespace nimbrel
