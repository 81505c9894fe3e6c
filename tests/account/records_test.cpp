// Session and token readers, the record writers and the freshness rule.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account/account_records.h"

namespace nimbrel {
namespace {

// One row of the reader table. A row without an expected session asks only that the read fails;
// the error text is not compared.
struct SessionCase {
  const char* label;
  std::string text;
  std::optional<Session> expected;  // none: the read fails
};

// The rows fix two accepted shapes. An object takes its keys in any order and needs refresh_token,
// email and verified_at, while an absent name reads as empty but a null one is refused. An array
// is positional and must hold exactly four elements. 18446744073709551615 is the largest 64-bit
// unsigned value, so the row one above it must fail instead of wrapping to 0.
TEST(SessionReader, AcceptsAndRefusesStoredTexts) {
  const SessionCase cases[] = {
      {"any key order, unknown member skipped, name missing",
       R"({"verified_at":5,"email":"a@b.c","refresh_token":"r","other":[1,{"x":2}]})",
       Session{"r", "a@b.c", "", 5}},
      {"all four with white space around", " \n{\"refresh_token\":\"r\",\"email\":\"é@x\",\"name\":\"Zoë\",\"verified_at\":0}\t ",
       Session{"r", "é@x", "Zoë", 0}},
      {"array form", R"(["r","a@b.c","N",7])", Session{"r", "a@b.c", "N", 7}},
      {"largest verified_at", R"({"refresh_token":"r","email":"e","verified_at":18446744073709551615})",
       Session{"r", "e", "", UINT64_MAX}},
      {"no email", R"({"verified_at":5,"refresh_token":"r"})", std::nullopt},
      {"no refresh token", R"({"verified_at":5,"email":"e"})", std::nullopt},
      {"no verified_at", R"({"refresh_token":"r","email":"e"})", std::nullopt},
      {"negative verified_at", R"({"refresh_token":"r","email":"e","verified_at":-1})", std::nullopt},
      {"fractional verified_at", R"({"refresh_token":"r","email":"e","verified_at":1.5})", std::nullopt},
      {"verified_at as string", R"({"refresh_token":"r","email":"e","verified_at":"5"})", std::nullopt},
      {"verified_at null", R"({"refresh_token":"r","email":"e","verified_at":null})", std::nullopt},
      {"verified_at past 2^64-1", R"({"refresh_token":"r","email":"e","verified_at":18446744073709551616})",
       std::nullopt},
      {"email twice", R"({"refresh_token":"r","email":"e","email":"f","verified_at":5})", std::nullopt},
      {"email not a string", R"({"refresh_token":"r","email":5,"verified_at":5})", std::nullopt},
      {"name null", R"({"refresh_token":"r","email":"e","name":null,"verified_at":5})", std::nullopt},
      {"trailing character", R"({"refresh_token":"r","email":"e","verified_at":5}x)", std::nullopt},
      {"short array", R"(["r","e","n"])", std::nullopt},
      {"long array", R"(["r","e","n",5,6])", std::nullopt},
      {"not an object", R"("session")", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_session(c.text);
    // This tests whether the row holds a session, not what is in it. The ASSERT guards the
    // dereference below it, and on failure it leaves the whole test, so later rows do not run.
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

struct TokensCase {
  const char* label;
  std::string text;
  std::optional<Tokens> expected;
};

// Here a null refresh_token counts as absent, unlike a null name in a session. A missing
// expires_in becomes 3600 in both the object and the array form, but an explicit 0 is kept. The
// array may stop after two elements, not after one.
TEST(TokensReader, ReadsRepliesOfTheIdentityService) {
  const TokensCase cases[] = {
      {"only access_token", R"({"access_token":"a"})", Tokens{"a", std::nullopt, 3600}},
      {"refresh null, lifetime and extra members",
       R"({"token_type":"Bearer","access_token":"a","refresh_token":null,"expires_in":60,"id_token":"x"})",
       Tokens{"a", std::nullopt, 60}},
      {"full reply", R"({"access_token":"a","refresh_token":"r","expires_in":0})", Tokens{"a", "r", 0}},
      {"array with refresh null", R"(["a",null])", Tokens{"a", std::nullopt, 3600}},
      {"array with lifetime", R"(["a","r",90])", Tokens{"a", "r", 90}},
      {"no access_token", R"({"refresh_token":"r","expires_in":60})", std::nullopt},
      {"access_token null", R"({"access_token":null})", std::nullopt},
      {"negative lifetime", R"({"access_token":"a","expires_in":-5})", std::nullopt},
      {"lifetime as string", R"({"access_token":"a","expires_in":"60"})", std::nullopt},
      {"access_token twice", R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {"array of one", R"(["a"])", std::nullopt},
      {"HTML page", "<html><body>oops</body></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_tokens(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

TEST(RecordWriters, WriteEveryFieldInFieldOrderCompact) {
  // Exact text is compared, so member order and the lack of spaces count. The quote and the line
  // feed must come out escaped, while ö stays as plain UTF-8.
  EXPECT_EQ(write_session(Session{"r\"1", "ö@x.de", "A\nB", 1700000000}),
            "{\"refresh_token\":\"r\\\"1\",\"email\":\"ö@x.de\",\"name\":\"A\\nB\",\"verified_at\":1700000000}");
  // What is written reads back as the same session.
  const Session round{"tok", "e@x", "", UINT64_MAX};
  // UINT64_MAX also catches a number passed through a double, which cannot hold 2^64-1 exactly.
  EXPECT_EQ(read_session(write_session(round)).value(), round);

  // When signed out, email and name are still written, as empty strings.
  EXPECT_EQ(write_account_state(AccountState{false, "", "", true}),
            R"({"signed_in":false,"email":"","name":"","server":true})");
  EXPECT_EQ(write_account_state(AccountState{true, "e@x", "Zoë", false}),
            R"({"signed_in":true,"email":"e@x","name":"Zoë","server":false})");
}

TEST(Freshness, SevenDaysAtMostThenStale) {
  using namespace std::chrono;
  // Takes signed seconds so that rows can place the clock before 1970.
  const auto at = [](std::int64_t seconds) { return system_clock::time_point(duration_cast<system_clock::duration>(seconds * 1s)); };
  // A fixed time keeps the boundary rows independent of the real clock.
  const std::uint64_t now = 1'750'000'000;
  struct Case {
    const char* label;
    std::uint64_t verified_at;
    system_clock::time_point clock;
    bool fresh;
  };
  // Seven days are 7 * 86400 = 604800 seconds, and that age is still fresh. Age counts in whole
  // seconds, so 604800.9 is treated as 604800. For a verified_at ahead of the clock, a plain
  // unsigned subtraction would wrap to a huge age and look stale, yet the session must be fresh.
  const Case cases[] = {
      {"just granted", now, at(now), true},
      {"exactly 604800 s ago", now - 604800, at(now), true},
      {"604800.9 s ago (fractions dropped)", now - 604800, at(now) + 900ms, true},
      {"604801 s ago", now - 604801, at(now), false},
      {"long ago", 0, at(now), false},
      {"in the future", now + 1'000'000, at(now), true},
      {"clock before 1970", 0, at(-5), true},
      {"clock half a second before 1970", now, at(0) - 500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(session_is_fresh(Session{"r", "e", "", c.verified_at}, c.clock), c.fresh);
  }
  // Times before 1970 clamp to 0; a bare conversion of -5 to unsigned would give
  // 18446744073709551611.
  EXPECT_EQ(unix_seconds(at(-5)), 0u);
  EXPECT_EQ(unix_seconds(at(now) + 999ms), now);
}

TEST(BuiltinConfig, UsesTheCallbackPortAndAWellFormedClientId) {
  const OAuthConfig config = builtin_oauth_config();
  EXPECT_EQ(config.loopback_port, 47833);
  EXPECT_TRUE(config.issuer.starts_with("https://"));
  // Appending a path such as "/oauth/userinfo" to an issuer that ends in a slash would double the
  // slash.
  EXPECT_FALSE(config.issuer.ends_with("/"));
  ASSERT_EQ(config.client_id.size(), 16u);
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : config.client_id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace nimbrel
