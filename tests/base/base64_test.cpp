/*
 * Checks base64_encode and base64_decode against fixed vectors, random round trips and exact error
 * texts. A configuration picks the alphabet and whether '=' padding is written and demanded, and
 * valid data is run through the four combinations. Decoding yields either the bytes or an error
 * string, and the tests pin that string to the letter, with symbols given as decimal character
 * codes and offsets counted from 0. The tests share no state, so their order does not matter.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace nimbrel {
namespace {

TEST(Base64, Rfc4648VectorsInEveryConfiguration) {
  struct Case {
    std::string_view bytes;
    std::string_view padded;
    std::string_view unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    // The expected texts contain only letters, digits and padding, which both alphabets encode
    // alike, so one table serves the standard and the URL-safe pair.
    for (const auto& [padded_config, unpadded_config] :
         {std::pair{kBase64Standard, kBase64StandardNoPad}, std::pair{kBase64UrlSafe, kBase64UrlSafeNoPad}}) {
      EXPECT_EQ(base64_encode(c.bytes, padded_config), c.padded);
      EXPECT_EQ(base64_encode(c.bytes, unpadded_config), c.unpadded);
      EXPECT_EQ(base64_decode(c.padded, padded_config), c.bytes);
      EXPECT_EQ(base64_decode(c.unpadded, unpadded_config), c.bytes);
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These 24 bits split into 111110 111111 111110 111111, the values 62, 63, 62, 63, so the text
  // consists of nothing but the two symbols that differ.
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes, kBase64Standard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, kBase64UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode("\xFB\xFF", kBase64Standard), "+/8=");
  EXPECT_EQ(base64_encode("\xFB\xFF", kBase64UrlSafeNoPad), "-_8");
  EXPECT_EQ(base64_decode("-_8", kBase64UrlSafeNoPad), "\xFB\xFF");
  // A symbol of the other alphabet is refused rather than translated: '+' is code 43 and '-' is
  // code 45.
  EXPECT_EQ(base64_decode("+/8=", kBase64UrlSafe).error(), "Invalid symbol 43, offset 0.");
  EXPECT_EQ(base64_decode("-_8=", kBase64Standard).error(), "Invalid symbol 45, offset 0.");
}

TEST(Base64, RoundTripsRandomBytesOfEveryLength) {
  // Lengths 0 to 69 pass through the three possible remainders modulo 3 many times, and so through
  // no, one and two padding characters.
  for (std::size_t n = 0; n < 70; ++n) {
    const std::string bytes = random_bytes(n);
    for (auto config : {kBase64Standard, kBase64StandardNoPad, kBase64UrlSafe, kBase64UrlSafeNoPad}) {
      const std::string text = base64_encode(bytes, config);
      // For n = 4 the padded size is 6 / 3 * 4 = 8 and the unpadded size is 18 / 3 = 6; integer
      // division does the rounding up.
      EXPECT_EQ(text.size(), config.padded ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3);
      EXPECT_EQ(base64_decode(text, config), bytes) << text;
    }
  }
}

TEST(Base64, DecodingErrorsNameTheFaultAndItsOffset) {
  struct Case {
    std::string_view text;
    Base64Config config;
    std::string_view error;
  };
  const Case cases[] = {
      {"Zm9v!mFy", kBase64Standard, "Invalid symbol 33, offset 4."},
      {"Zm 9vYmFy", kBase64Standard, "Invalid symbol 32, offset 2."},
      // A trailing line feed is named even when an earlier byte is also bad.
      {"Zm9vYg==\n", kBase64Standard, "Invalid symbol 10, offset 8."},
      {"!m9vYg==\n", kBase64Standard, "Invalid symbol 10, offset 8."},
      {"data:audio/webm;base64,AAAA", kBase64Standard, "Invalid symbol 58, offset 4."},
      // Padding inside the text or too early in the last quad.
      {"Zm=vYg==", kBase64Standard, "Invalid symbol 61, offset 2."},
      {"Zm9vYg==Zm8=", kBase64Standard, "Invalid symbol 61, offset 6."},
      {"====", kBase64Standard, "Invalid symbol 61, offset 0."},
      {"Zm9vZ===", kBase64Standard, "Invalid symbol 61, offset 5."},
      {"Zg=a", kBase64Standard, "Invalid symbol 61, offset 2."},
      {"Zm9vYg=", kBase64Standard, "Invalid padding"},
      {"Zm9vYg", kBase64Standard, "Invalid padding"},
      {"Zm8", kBase64UrlSafe, "Invalid padding"},
      {"Zm9vYg==", kBase64StandardNoPad, "Invalid padding"},
      {"Zm8=", kBase64UrlSafeNoPad, "Invalid padding"},
      {"Z", kBase64Standard, "Invalid input length: 1"},
      {"Zm9vY", kBase64StandardNoPad, "Invalid input length: 5"},
      // Non-zero bits after the last whole byte.
      {"Zh==", kBase64Standard, "Invalid last symbol 104, offset 1."},
      {"Zm9=", kBase64Standard, "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF", kBase64StandardNoPad, "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    // The last-symbol cases turn on leftover bits: in "Zh==" the 'h' is 33, binary 100001, and its
    // low four bits belong to no byte, so they must be zero as in "Zg==".
    const auto decoded = base64_decode(c.text, c.config);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace nimbrel
