// The version comparison and the feed format, as tables.
#include <gtest/gtest.h>

#include <string>

#include "notice/update.h"

namespace nimbrel {
namespace {

// A version is exactly three decimal parts, each with at most one leading plus. Leading zeros are
// allowed, and 4294967295 is the largest part, the limit of 32 unsigned bits.
TEST(ParseVersionTriple, Table) {
  const std::vector<std::pair<std::string, std::optional<VersionTriple>>> cases = {
      {"2.0.0", VersionTriple{2, 0, 0}},
      {"+2.0.1", VersionTriple{2, 0, 1}},
      {"2.01.0", VersionTriple{2, 1, 0}},
      {"+2.+0.+10", VersionTriple{2, 0, 10}},
      {"4294967295.0.0", VersionTriple{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"2.1", std::nullopt},
      {"2.1.0.4", std::nullopt},
      {"2.1.0.", std::nullopt},
      {".2.1", std::nullopt},
      {"2..0", std::nullopt},
      {"", std::nullopt},
      {"v2.1.0", std::nullopt},
      {"2.1.0-beta", std::nullopt},
      {"-2.1.0", std::nullopt},
      {"++2.1.0", std::nullopt},
      {"+.1.0", std::nullopt},
      {" 2.1.0", std::nullopt},
      {"2.1.0 ", std::nullopt},
      {"2.１.0", std::nullopt},  // a full-width digit is no digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version_triple(text), expected) << text;
}

// Puts the texts in without JSON escaping, so they must not contain quotes or backslashes.
std::string feed(const std::string& version, const std::string& notes = "n") {
  return "{\"version\":\"" + version + "\",\"notes\":\"" + notes + "\"}";
}

TEST(ParseUpdateFeed, OnlyNewerVersionsAreOffered) {
  // The two tables fit only a running version of 2.0.0: that version itself is not offered, but
  // 2.0.1 is. Some entries fail because they are not newer, others because they do not parse.
  for (const char* v : {"2.0.0", "1.9.9", "2.1", "v2.1.0", "2.1.0-beta", "2.0.0.1", "0.0.0", "1.99.99"}) {
    EXPECT_FALSE(parse_update_feed(feed(v), kRunningVersion)) << v;
  }
  for (const char* v : {"2.0.10", "2.1.0", "3.0.0", "10.0.0", "+2.0.1", "2.01.0"}) {
    auto update = parse_update_feed(feed(v), kRunningVersion);
    ASSERT_TRUE(update) << v;
    // "+2.0.1" and "2.01.0" are compared as numbers but come back unchanged.
    EXPECT_EQ(update->version, v) << "the version text is kept as given";
  }
  // As text "10.0.0" would sort before "9.9.9".
  EXPECT_TRUE(parse_update_feed(feed("10.0.0"), "9.9.9")) << "compared as numbers, not texts";
  EXPECT_FALSE(parse_update_feed(feed("3.0.0"), "bad")) << "an unreadable running version offers nothing";
}

// A feed is an object with its keys in any order, or an array of a version and optional notes.
// Unknown keys are skipped, but a repeated version is refused. Absent notes become empty, while
// null notes make the whole feed invalid.
TEST(ParseUpdateFeed, FeedForms) {
  // The UTF-8 byte order mark; the cases show that several in a row are skipped, but a partial one
  // is not.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::optional<Update> expected;
  };
  const std::vector<Case> cases = {
      {R"({"version":"2.1.0","notes":"Faster"})", Update{"2.1.0", "Faster"}},
      {bom + R"({"version":"2.1.0","notes":"x"})", Update{"2.1.0", "x"}},
      {bom + bom + bom + " \r\n\t" + R"({"version":"2.1.0"})" + "\n ", Update{"2.1.0", ""}},
      {R"({"version":"2.1.0"})", Update{"2.1.0", ""}},
      {R"({"notes":"x","extra":[1,{"a":2}],"version":"2.1.0"})", Update{"2.1.0", "x"}},
      {R"(["2.1.0"])", Update{"2.1.0", ""}},
      {R"(["2.1.0","Notes"])", Update{"2.1.0", "Notes"}},
      {R"({"version":"2.1.0"} x)", std::nullopt},
      {R"({"version":"2.1.0"}{})", std::nullopt},
      {R"({"version":2.1})", std::nullopt},
      {R"({"version":210})", std::nullopt},
      {R"({"version":"2.1.0","notes":null})", std::nullopt},
      {R"({"version":"2.1.0","notes":5})", std::nullopt},
      {R"({"version":"2.1.0","version":"2.2.0"})", std::nullopt},
      {R"({"notes":"x"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["2.1.0","a","b"])", std::nullopt},
      {R"([2,"a"])", std::nullopt},
      {R"("2.1.0")", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB", std::nullopt},
      {"\xC2\xA0" R"({"version":"2.1.0"})", std::nullopt},  // only JSON white space counts
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_feed(c.text, kRunningVersion), c.expected) << c.text;
}

// The limit is 140 characters, however many bytes each takes.
TEST(ParseUpdateFeed, NotesAreCutToCharactersNotBytes) {
  auto long_ascii = parse_update_feed(feed("2.1.0", std::string(200, 'a')), kRunningVersion);
  ASSERT_TRUE(long_ascii);
  EXPECT_EQ(long_ascii->notes, std::string(140, 'a'));

  std::string two_byte;
  // 150 characters of 2 bytes make 300 bytes; the first 140 characters are 280 bytes, so the cut
  // never splits a character.
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";  // é
  auto cut = parse_update_feed(feed("2.1.0", two_byte), kRunningVersion);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->notes, two_byte.substr(0, 280));

  // Exactly 140 characters is still within the limit and stays whole.
  auto whole = parse_update_feed(feed("2.1.0", std::string(140, 'b')), kRunningVersion);
  EXPECT_EQ(whole->notes.size(), 140u);
}

TEST(WriteUpdate, FieldOrder) {
  // Comparing the dumped text also pins the order of the keys, which comparing parsed values could
  // miss.
  EXPECT_EQ(write_update(Update{"2.1.0", "Hi"}).dump(), R"({"version":"2.1.0","notes":"Hi"})");
}

}  // namespace
}  // namespace nimbrel
