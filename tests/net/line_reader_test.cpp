#include "net/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string_view>& pieces) {
  LineReader reader;
  std::vector<std::string> out;
  for (auto piece : pieces) {
    reader.feed(piece);
    while (auto line = reader.next_line()) out.emplace_back(*line);
  }
  return out;
}

// "é" (2 bytes), "日本" (3+3) and an emoji (4) on separate lines, then a tail
// without LF.
constexpr std::string_view kBody =
    "caf\xC3\xA9\n"
    "\xE6\x97\xA5\xE6\x9C\xAC\r\n"
    "smile \xF0\x9F\x98\x80!\n"
    "tail without end";
const std::vector<std::string> kExpected = {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\r", "smile \xF0\x9F\x98\x80!"};

TEST(LineReader, CharactersSplitAcrossReadsStayWhole) {
  // Every way to cut the body into three reads.
  for (std::size_t a = 0; a <= kBody.size(); ++a) {
    for (std::size_t b = a; b <= kBody.size(); ++b) {
      EXPECT_EQ(lines_of({kBody.substr(0, a), kBody.substr(a, b - a), kBody.substr(b)}), kExpected)
          << "cuts at " << a << " and " << b;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kBody.size(); ++i) bytes.push_back(kBody.substr(i, 1));
  EXPECT_EQ(lines_of(bytes), kExpected);
}

TEST(LineReader, UnterminatedTailIsHeldAndNeverReturned) {
  LineReader reader;
  reader.feed("one\ntwo");
  EXPECT_EQ(reader.next_line(), "one");
  EXPECT_EQ(reader.next_line(), std::nullopt);
  EXPECT_EQ(reader.pending_bytes(), 3u);
  reader.feed("\n\n");
  EXPECT_EQ(reader.next_line(), "two");
  EXPECT_EQ(reader.next_line(), "");
  EXPECT_EQ(reader.pending_bytes(), 0u);
}

TEST(LineReader, InvalidBytesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(lines_of({"a\xFF" "b\n"}), std::vector<std::string>{"a" + fffd + "b"});
  // A truncated sequence at the end of a line is ill-formed, not carried over.
  EXPECT_EQ(lines_of({"x\xE6\x97\n", "y\n"}), (std::vector<std::string>{"x" + fffd, "y"}));
}

TEST(LineReader, BadByteAnywhereInALongAsciiLineIsReplaced) {
  // The ASCII check reads eight bytes at a time: a bad byte at every offset
  // around those steps, and a good character that straddles one.
  const std::string fffd = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < 26; ++at) {
    std::string ascii(25, 'a');
    std::string bad = ascii;
    bad.insert(at, "\xC0");
    EXPECT_EQ(lines_of({bad + "\n"}), std::vector<std::string>{ascii.substr(0, at) + fffd + ascii.substr(at)})
        << at;
    std::string good = ascii;
    good.insert(at, "\xE6\x97\xA5");
    EXPECT_EQ(lines_of({good + "\n"}), std::vector<std::string>{good}) << at;
  }
}

TEST(LineReader, LongStreamInSmallPieces) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\n";
  LineReader reader;
  int count = 0;
  for (std::size_t at = 0; at < body.size(); at += 7) {
    reader.feed(std::string_view(body).substr(at, 7));
    while (auto line = reader.next_line()) {
      ASSERT_EQ(*line, "line " + std::to_string(count));
      ++count;
    }
  }
  EXPECT_EQ(count, 5000);
}

TEST(LineReader, ALineLongerThanTheLimitEndsTheReader) {
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::vector<std::string> lines;  // handed out before the reader gave up, if it did
    bool too_long;
  };
  const Case cases[] = {
      {"a line of exactly the limit", {"12345678\n"}, {"12345678"}, false},
      {"the limit reached in pieces", {"1234", "5678", "\nok\n"}, {"12345678", "ok"}, false},
      {"one byte more, no line feed yet", {"ok\n", "1234", "56789"}, {"ok"}, true},
      {"one byte more, line feed in the same piece", {"123456789\nlater\n"}, {}, true},
      {"a long line after good ones in one piece", {"a\nb\n123456789"}, {"a", "b"}, true},
      {"nothing after the long line counts", {"123456789", "\nlater\n"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(8);
    std::vector<std::string> lines;
    for (auto piece : c.pieces) {
      reader.feed(piece);
      while (auto line = reader.next_line()) lines.emplace_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(reader.too_long(), c.too_long);
  }
}

TEST(LineReader, AnEndlessLineIsNeverHeldPastTheLimit) {
  // 64 MiB without a line feed against a 1 MiB limit: what the reader holds
  // stays within the limit and one piece, and it holds nothing once it gave up.
  constexpr std::size_t kLimit = 1 << 20;
  const std::string piece(64 << 10, 'x');
  LineReader reader(kLimit);
  std::size_t most = 0;
  for (int i = 0; i < 1024; ++i) {
    reader.feed(piece);
    EXPECT_EQ(reader.next_line(), std::nullopt);
    most = std::max(most, reader.pending_bytes());
  }
  EXPECT_TRUE(reader.too_long());
  EXPECT_LE(most, kLimit + piece.size());
  EXPECT_EQ(reader.pending_bytes(), 0u);
}

TEST(LineReader, SseDataLines) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> payload;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data: [DONE]\r", "[DONE]"},
      {"  data: x  ", "x"},
      {"data:x", std::nullopt},
      {"data: ", std::nullopt},  // trimmed to five bytes
      {"data:  two blanks", " two blanks"},
      {"event: message_stop", std::nullopt},
      {": comment", std::nullopt},
      {"", std::nullopt},
      {"DATA: x", std::nullopt},
      {"\xE2\x80\x83" "data: em space\xC2\xA0", "em space"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(sse_data(c.line), c.payload) << c.line;
}

TEST(LineReader, NdjsonRecords) {
  EXPECT_EQ(ndjson_record("  {\"done\":true}\r"), "{\"done\":true}");
  EXPECT_EQ(ndjson_record(""), std::nullopt);
  EXPECT_EQ(ndjson_record(" \t\r"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel
