#include "base/text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  hi  ", "hi"},
      // U+00A0, U+3000, U+2028, U+0085, U+1680, U+202F, U+205F around the text.
      {"\u00A0\u3000 hi\u2028\u0085\u1680", "hi"},
      {"\u202F\u205F\u2000\u200Ax y\u2029\v\f", "x y"},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
      {"\u200Bhi\u200B", "\u200Bhi\u200B"},
      {"\uFEFFhi", "\uFEFFhi"},
      // Inner white space stays; neighbours sharing lead bytes stay.
      {"\u00A0a \u00A0b\u00A0", "a \u00A0b"},
      {"\u00A1\u3001", "\u00A1\u3001"},
      {"\u00E9\u00A0", "\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << testing::PrintToString(std::string(c.input));
  }
  EXPECT_EQ(trim_start("\u3000a\u3000"), "a\u3000");
  EXPECT_EQ(trim_end("\u3000a\u3000"), "\u3000a");
}

TEST(Text, LowerCaseUsesFullMappingsAndFinalSigma) {
  struct Case {
    std::string_view input;
    std::string_view lower;
  };
  const Case cases[] = {
      {"HeLLo, World 42", "hello, world 42"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      // Capital I with dot above lowers to i plus combining dot (root locale).
      {"\u0130", "i\u0307"},
      {"I", "i"},
      // Final sigma at the end of a word, medial sigma elsewhere.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3.", "\u03BF\u03B4\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2."},
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u03A3", "\u03C3"},
      {"\u1E9E", "\u00DF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << testing::PrintToString(std::string(c.input));
  }
}

// Protocol and system names fold ASCII letters only: "K" (Kelvin sign) or
// a non-ASCII "İ" never equals an ASCII letter.
TEST(Text, AsciiCaseFoldingComparesNamesByteByByte) {
  EXPECT_TRUE(ascii_iequal("Content-Type", "content-TYPE"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("XTerm", "XTerm "));
  EXPECT_FALSE(ascii_iequal("kitty", "\u212Aitty"));
  EXPECT_FALSE(ascii_iequal("I", "\u0130"));
  EXPECT_FALSE(ascii_iequal("[", "{"));
}

TEST(Text, UpperCaseExpandsMultiCharacterMappings) {
  EXPECT_EQ(to_upper("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(to_upper("\uFB01x"), "FIX");
  EXPECT_EQ(to_upper("\u00E9t\u00E9 i"), "\u00C9T\u00C9 I");
}

TEST(Text, CountsAndCutsByScalarValues) {
  struct Case {
    std::string_view input;
    std::size_t count;
    std::size_t n;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 10, "abc"},
      // Four-byte emoji counts once and is kept whole or not at all.
      {"a\U0001F600b", 3, 2, "a\U0001F600"},
      {"\U0001F600\U0001F600", 2, 1, "\U0001F600"},
      // A combining mark is a scalar of its own.
      {"e\u0301x", 3, 1, "e"},
      {"e\u0301x", 3, 2, "e\u0301"},
      // ZWJ sequence: man, ZWJ, laptop.
      {"\U0001F468\u200D\U0001F4BB", 3, 2, "\U0001F468\u200D"},
      {"\u00E9\u00E9\u00E9", 3, 2, "\u00E9\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_chars(c.input), c.count) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(take_chars(c.input, c.n), c.prefix) << testing::PrintToString(std::string(c.input));
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// Outside text can end inside a character: a truncated U+3000 must neither be
// read past the end nor taken for white space.
TEST(Text, TrimLeavesBrokenSequencesAlone) {
  EXPECT_EQ(trim("\xE3"), "\xE3");
  EXPECT_EQ(trim("\xE3\x80"), "\xE3\x80");
  EXPECT_EQ(trim(" a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(trim("\xE3\x80\x80" "a\x80 "), "a\x80");
  EXPECT_EQ(trim("\xC2 "), "\xC2");
}

}  // namespace
}  // namespace nimbrel
