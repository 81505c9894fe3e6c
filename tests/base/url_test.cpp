/*
 * Compares URL parsing, printing, path replacement and form encoding with the answers Node gives,
 * and pins by hand what Node's answers leave open: error texts, absent against empty parts, the
 * bidi rule and broken UTF-8. The Node script runs once per process, when a test first asks for
 * its JSON, and the tests that read that JSON start with REQUIRE_ORACLE so that a missing script
 * is reported as such. The loops put the current case in a trace, since a failed ASSERT ends the
 * whole test and leaves the later cases unrun.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel {
namespace {

// Node's URL and URLSearchParams are the reference: tests/base/url_cases.mjs
// prints how they read every case, run from the repository root as CTest does.
const nlohmann::json& oracle() {
  // A function-local static runs the lambda on the first call only, so the tests of one process
  // share a single Node run.
  static const nlohmann::json cases = [] {
    std::string text;
    struct Closer {
      void operator()(FILE* f) const { pclose(f); }
    };
    // The script path is relative, so the working directory decides whether Node finds it. A
    // stream from popen must be closed with pclose, hence the deleter; unique_ptr does not call it
    // for a null pointer, so a failed popen just leaves the text empty.
    std::unique_ptr<FILE, Closer> pipe(popen("node tests/base/url_cases.mjs", "r"));
    if (pipe) {
      char chunk[4096];
      std::size_t got;
      while ((got = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) text.append(chunk, got);
    }
    // With exceptions turned off, empty or malformed output gives a discarded value instead of a
    // throw. That value is no object, which is what oracle_ready() tests first.
    return nlohmann::json::parse(text, nullptr, false);
  }();
  return cases;
}

bool oracle_ready() {
  const auto& cases = oracle();
  return cases.is_object() && cases.contains("urls") && !cases["urls"].empty();
}

// This is a macro because ASSERT_TRUE returns from the function it stands in: inside a helper it
// would end the helper and the test would run on.
#define REQUIRE_ORACLE() \
  ASSERT_TRUE(oracle_ready()) << "could not run `node tests/base/url_cases.mjs` from the repository root"

// dump() quotes and escapes the text, so blanks and control characters in an input stay visible in
// the failure trace.
std::string describe(const nlohmann::json& c) {
  std::string text = c["input"].dump();
  if (!c["base"].is_null()) text += " against " + c["base"].dump();
  return text;
}

TEST(UrlOracle, AddressesReadLikeNode) {
  REQUIRE_ORACLE();
  const auto& urls = oracle()["urls"];
  for (const auto& c : urls) {
    SCOPED_TRACE(describe(c));
    const std::string input = c["input"];
    Result<Url> url;
    // A null base means the input is parsed alone. Otherwise the base has to parse by itself
    // first, and a base that fails ends the test, as there is nothing to resolve the input
    // against.
    if (c["base"].is_null()) {
      url = parse_url(input);
    } else {
      auto base = parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(base) << base.error();
      url = parse_url(input, *base);
    }
    // For an address Node refuses, only the refusal is compared and the other fields are not read.
    if (!c["ok"].get<bool>()) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c["href"]);
    EXPECT_EQ(url->protocol(), c["protocol"]);
    EXPECT_EQ(url->username(), c["username"]);
    EXPECT_EQ(url->password(), c["password"]);
    EXPECT_EQ(url->host(), c["host"]);
    EXPECT_EQ(url->hostname(), c["hostname"]);
    // Node gives the port as a string that is empty when there is none, while ours is an optional
    // number: 8080 becomes "8080" and an absent port becomes "".
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", c["port"]);
    EXPECT_EQ(url->path(), c["pathname"]);
    EXPECT_EQ(url->search(), c["search"]);
    EXPECT_EQ(url->hash(), c["hash"]);
    EXPECT_EQ(url->origin(), c["origin"]);
    // What we print must read back as the same address.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(UrlOracle, PathReplacementReadsLikeNode) {
  REQUIRE_ORACLE();
  for (const auto& c : oracle()["paths"]) {
    SCOPED_TRACE(c.dump());
    auto url = parse_url(c["href"].get<std::string>());
    ASSERT_TRUE(url);
    url->set_path(c["path"].get<std::string>());
    // The whole address is compared, not just the path, so damage to the query or fragment would
    // show as well.
    EXPECT_EQ(url->href(), c["result"]);
  }
}

TEST(UrlOracle, FormSerialisationMatchesUrlSearchParams) {
  REQUIRE_ORACLE();
  for (const auto& c : oracle()["forms"]) {
    SCOPED_TRACE(c.dump());
    FormPairs pairs;
    // The pairs are kept as a list and not as a map, so their order and repeated names take part
    // in the comparison.
    for (const auto& p : c["pairs"]) pairs.emplace_back(p[0], p[1]);
    EXPECT_EQ(form_urlencode(pairs), c["serialized"]);
    // Decoding gives the same pairs back.
    EXPECT_EQ(form_urldecode(form_urlencode(pairs)), pairs);
  }
}

TEST(UrlOracle, QueryPairsDecodeLikeNode) {
  REQUIRE_ORACLE();
  for (const auto& c : oracle()["queries"]) {
    SCOPED_TRACE(c.dump());
    // The query is decoded from a parsed address, so it passes through the URL parser before it is
    // split into pairs.
    auto url = parse_url("http://h/?" + c["query"].get<std::string>());
    ASSERT_TRUE(url);
    FormPairs expected;
    for (const auto& p : c["pairs"]) expected.emplace_back(p[0], p[1]);
    EXPECT_EQ(url->query_pairs(), expected);
  }
}

struct ErrorCase {
  const char* input;
  const char* error;
};

// Node settles that each input must fail, and the table settles which text our parser gives for
// it. Only cases without a base enter the map, because the table's inputs are parsed alone.
TEST(Url, FailuresNameTheirReason) {
  REQUIRE_ORACLE();
  std::map<std::string, bool> node_ok;
  for (const auto& c : oracle()["urls"]) {
    if (c["base"].is_null()) node_ok[c["input"]] = c["ok"];
  }
  // Several inputs sit just past a limit: 65536 is one above the highest port, 4294967296 is 2^32
  // and so one above the largest IPv4 number, and the leading zero makes 09 octal, where 9 is no
  // digit.
  const ErrorCase cases[] = {
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"foo://:/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://%ff/", "invalid international domain name"},
      {"http://a b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"foo://ho st/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // This check must come before the lookup below: operator[] on a map inserts false for a
    // missing key, and the expectation would then pass without Node having seen the input.
    ASSERT_TRUE(node_ok.contains(c.input)) << "add this input to url_cases.mjs";
    EXPECT_FALSE(node_ok[c.input]);
    auto url = parse_url(c.input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
  }
  // A mailto address has an opaque path with no segments, so a relative reference such as "x"
  // cannot be resolved against it.
  auto mail = parse_url("mailto:a@b");
  ASSERT_TRUE(mail);
  auto relative = parse_url("x", *mail);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
}

// Node skips the bidi rule of international domain names; browsers and the URL
// rules apply it, and so do we: a label mixing left-to-right letters with
// Hebrew, or starting with an Arabic-Indic digit, is refused.
TEST(Url, InternationalDomainsFollowTheBidiRule) {
  for (const char* input : {"http://a\u05D0/", "http://1\u05D0/", "http://\u0663/"}) {
    SCOPED_TRACE(input);
    auto url = parse_url(input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "invalid international domain name");
  }
  // The rule is met here: one label is wholly Hebrew and the Latin letter stands in a label of its
  // own. host_str() gives the ASCII form of the name.
  auto hebrew = parse_url("http://\u05D0.a/");
  ASSERT_TRUE(hebrew);
  EXPECT_EQ(hebrew->host_str(), "xn--4db.a");
}

TEST(Url, AppendedQueryPairsFollowAnyExistingQuery) {
  const FormPairs pairs = {{"response_type", "code"},
                           {"redirect_uri", "http://127.0.0.1:47833/callback"},
                           {"scope", "email profile offline_access"}};
  const std::string encoded =
      "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A47833%2Fcallback"
      "&scope=email+profile+offline_access";
  // The cases cover each way of joining: a "?" is added when there is no query, nothing when the
  // query is empty, and "&" after an existing one. The old "x=a+b" stays as written, and the
  // fragment stays last.
  const struct {
    const char* base;
    std::string expected;
  } cases[] = {
      {"https://id.example.com/oauth/authorize", "https://id.example.com/oauth/authorize?" + encoded},
      {"https://id.example.com/oauth/authorize?", "https://id.example.com/oauth/authorize?" + encoded},
      {"https://id.example.com/oauth/authorize?x=a+b", "https://id.example.com/oauth/authorize?x=a+b&" + encoded},
      {"https://id.example.com/oauth/authorize#top", "https://id.example.com/oauth/authorize?" + encoded + "#top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = parse_url(c.base);
    ASSERT_TRUE(url);
    url->append_query_pairs(pairs);
    EXPECT_EQ(url->href(), c.expected);
  }
}

TEST(Url, AccessorsTellAbsentFromEmpty) {
  auto bare = parse_url("https://Example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host_kind(), UrlHostKind::Domain);
  EXPECT_EQ(bare->host_str(), "example.com");
  EXPECT_EQ(bare->port(), std::nullopt);
  // port() reports only what the address itself holds, so the 443 of https comes from the scheme.
  EXPECT_EQ(bare->port_or_known_default(), 443);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_TRUE(bare->query_pairs().empty());

  auto empty = parse_url("http://[::1]:8080/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host_kind(), UrlHostKind::Ipv6);
  EXPECT_EQ(empty->host_str(), "[::1]");
  EXPECT_EQ(empty->port(), 8080);
  // A bare "?" or "#" gives an empty string where a missing one gives nullopt, yet search() is
  // empty for the bare "?".
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->search(), "");

  auto mail = parse_url("mailto:a@b");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host_kind(), UrlHostKind::None);
  EXPECT_EQ(mail->host_str(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "a@b");

  auto file = parse_url("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host_kind(), UrlHostKind::Empty);
  EXPECT_EQ(file->host_str(), "");

  // The host is read as a number: 0x7f is 127 and the last part fills the remaining three bytes,
  // which makes 127.0.0.1.
  auto ip = parse_url("http://0x7f.1/");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->host_kind(), UrlHostKind::Ipv4);

  // An empty name with an empty password counts as no credentials, and printing drops the ":@".
  auto creds = parse_url("http://:@example.com/");
  ASSERT_TRUE(creds);
  EXPECT_FALSE(creds->has_credentials());
  EXPECT_EQ(creds->href(), "http://example.com/");
}

TEST(Url, IllFormedUtf8IsReplacedBeforeParsing) {
  // The stray FF, the lone lead byte C3 and the cut-off pair E2 82 each become one U+FFFD, which
  // is then percent-encoded as %EF%BF%BD.
  auto url = parse_url("http://example.com/a\xFF?b\xC3#c\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BD?b%EF%BF%BD#c%EF%BF%BD");
  EXPECT_EQ(form_urldecode("a=%FF"), (FormPairs{{"a", "\xEF\xBF\xBD"}}));
}

}  // namespace
}  // namespace nimbrel
