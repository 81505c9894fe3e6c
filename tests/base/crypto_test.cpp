/*
 * Checks the hash, hex, random and UUID helpers, partly with published vectors and partly by
 * properties that random output must have. The hash returns raw bytes, so its tests pass the
 * result through hex_lower or base64_encode before comparing text. The UUID tests look at the text
 * form first, then at the bytes beneath it.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace nimbrel {
namespace {

TEST(Sha256, NistVectors) {
  struct Case {
    // An owning string, because the million-letter input is built as a temporary that a view would
    // outlive.
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const std::string digest = sha256(c.input);
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_EQ(hex_lower(digest), c.digest);
  }
}

TEST(Sha256, PkceChallengeOfRfc7636) {
  // The 32 digest bytes give (32 * 4 + 2) / 3 = 43 symbols, with no '=' at the end.
  const std::string challenge =
      base64_encode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), kBase64UrlSafeNoPad);
  EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_lower(""), "");
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32);
  const std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Upper case is refused on purpose, so the UUID test also pins lower-case output.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = uuid_v4();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-') << text;
      } else {
        EXPECT_TRUE(is_hex_digit(text[k])) << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);

  const std::string simple = uuid_v4_simple();
  ASSERT_EQ(simple.size(), 32u);
  // Without dashes the version digit moves from 14 to 12, past two dashes, and the variant digit
  // from 19 to 16, past three.
  EXPECT_EQ(simple[12], '4');
  EXPECT_NE(std::string_view("89ab").find(simple[16]), std::string_view::npos);
}

TEST(Uuid, BytesKeepRandomBitsAndSetVersionAndVariant) {
  // The version digit here is 1, which shows that the text functions print the bytes as given and
  // force no version.
  const UuidBytes fixed{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                        0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(uuid_text(fixed), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(uuid_simple_text(fixed), "123e4567e89b12d3a456426614174000");

  // Over many draws every non-fixed bit is seen both set and clear.
  UuidBytes ones{}, zeros{};
  // OR gathers bits from all clear and AND from all set; a free bit would stay stuck over 200
  // draws with a chance of about 2 to the power of -199.
  zeros.fill(0xFF);
  for (int i = 0; i < 200; ++i) {
    const UuidBytes u = uuid_v4_bytes();
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] >> 6, 2);
    for (std::size_t k = 0; k < u.size(); ++k) {
      ones[k] |= u[k];
      zeros[k] &= u[k];
    }
  }
  for (std::size_t k = 0; k < 16; ++k) {
    // Byte 6 has its upper four bits fixed by the version and byte 8 its upper two by the variant;
    // the mask leaves them out of both checks.
    const std::uint8_t fixed_mask = k == 6 ? 0xF0 : k == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(ones[k] | fixed_mask, 0xFF) << k;
    EXPECT_EQ(zeros[k] & ~fixed_mask & 0xFF, 0) << k;
  }
}

}  // namespace
}  // namespace nimbrel
