/*
 * Checks that decoding UTF-8 with replacement puts one U+FFFD (EF BF BD) for each maximal broken
 * piece, that the validity test agrees with it, and that UTF-16 surrogates are joined or replaced.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct LossyCase {
  std::string_view input;
  std::string_view expected;
};

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  // F4 90 would lie above U+10FFFF, so 90 cannot follow F4 and each of the four bytes is replaced
  // alone.
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // Truncated three-byte sequence: one replacement for the two bytes.
      {"\xE6\x97", "\xEF\xBF\xBD"},
      // Surrogate encoded in UTF-8 is ill-formed: each byte replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encoding of '/'.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << testing::PrintToString(std::string(c.input));
    // An input is valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(utf8_valid(c.input), c.input == c.expected);
  }
}

TEST(Utf8, Utf16PairsJoinAndLoneSurrogatesAreReplaced) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"h\u00E9"), "h\xC3\xA9");
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one character of four bytes.
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xDE00}), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbrel
