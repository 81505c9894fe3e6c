// Mutated model replies through the tagged tool-call reader: it must accept
// any bytes, never crash, and keep its answers inside the reply it was given.
// The generator is seeded, so every run sees the same inputs.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent/tagged_calls.h"

namespace nimbrel {
namespace {

// The last test picks seeds by index, so their order matters: 0, 1 and 5 have both tags, 2 has a
// bare object after prose braces, 3 an opening tag that is not closed, and 4 no call.
const std::array<std::string, 6> kSeeds = {
    "I'll open it. <tool_call>{\"tool\":\"open_url\",\"args\":{\"url\":\"https://example.com\"}}</tool_call>",
    "<tool_call>\n```json\n{\"tool\": \"list_dir\", \"args\": {\"path\": \"C:\\Users\\Me\\new\"}}\n```\n</tool_call>",
    "Sure {x} {\"tool\":\"press_key\",\"args\":{\"key\":\"t\",\"modifiers\":[\"ctrl\",\"shift\"]}}",
    "<tool_call>{\"tool\":\"type_text\",\"args\":{\"text\":\"h\u00e9llo \u65e5\u672c \\u00e9\"}}",
    "Text only, no call at all.\u2028\u3000",
    "<tool_call>{\"tool\":\"run_command\",\"args\":{\"program\":\"ls\",\"args\":[\"-l\",\"/tmp\"]}}</tool_call> more",
};

// Pieces of JSON, tags and fences, plus UTF-8 sequences cut short and the overlong pair C0 AF. The
// NUL token needs its explicit length of 1, since a view made from the literal alone would stop at
// the NUL and be empty.
const std::array<std::string_view, 22> kTokens = {
    "{", "}", "[", "]", "\"", "\\", "\\u", "\\u12", ":", ",", "<tool_call>", "</tool_call>", "```", "```json\r\n",
    "\"tool\"", "\"args\"", "\xE3", "\xE2\x80", "\xF0\x9F\x98", "\xC0\xAF", "\u3000", std::string_view("\0", 1)};

std::string mutate(std::string text, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 6);
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the size, so insertions can also append; the cases that need a byte
    // there check for it and otherwise leave the text as it is.
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!text.empty() && at < text.size()) text[at] = static_cast<char>(rng() & 0xFF);
        break;
      case 1:  // insert a token
        text.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 2:  // delete a run
        if (at < text.size()) text.erase(at, 1 + rng() % 8);
        break;
      case 3:  // truncate
        text.resize(at);
        break;
      case 4:  // duplicate a slice
        if (at < text.size()) text.insert(rng() % (text.size() + 1), text.substr(at, 1 + rng() % 16));
        break;
      default:  // a random byte
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng() & 0xFF));
        break;
    }
  }
  return text;
}

// Compares addresses, not text: a view of an equal copy fails, while one that ends exactly at the
// end of the whole passes.
bool view_inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_reply(const std::string& reply) {
  SCOPED_TRACE(::testing::PrintToString(reply));
  for (const auto& call : {extract_tool_call_blocks(reply), parse_tool_call(reply)}) {
    if (!call) continue;
    EXPECT_NE(reply.find(call->preamble), std::string::npos);
    EXPECT_EQ(trim_lenient(call->preamble), call->preamble);
  }
  if (const auto bare = parse_tool_call(reply)) {
    // Only parse_tool_call is held to this: extract_tool_call_blocks returns a call between tags
    // even when its name is empty.
    EXPECT_FALSE(bare->name.empty());
  }
  const std::string_view stripped = strip_code_fence(reply);
  // An empty view may point elsewhere, so only one with bytes has to lie in the reply.
  EXPECT_TRUE(stripped.empty() || view_inside(stripped, reply));
  (void)extract_json_object(reply);
}

TEST(TaggedReaderRandom, MutatedRepliesNeverBreakTheReader) {
  std::mt19937_64 rng(0x6e696d6272656cULL);
  for (int i = 0; i < 4000; ++i) check_reply(mutate(kSeeds[rng() % kSeeds.size()], rng));
}

TEST(TaggedReaderRandom, EveryPrefixOfAValidReplyIsHandled) {
  for (const auto& seed : kSeeds) {
    // Cuts fall between bytes, from the empty reply up to the whole seed, so they also split UTF-8
    // characters, escapes and tags.
    for (std::size_t n = 0; n <= seed.size(); ++n) check_reply(seed.substr(0, n));
  }
}

TEST(TaggedReaderRandom, SeedsStillReadAfterTheirCallIsComplete) {
  // Sanity for the generator: the unmutated seeds with a call are read.
  EXPECT_EQ(extract_tool_call_blocks(kSeeds[0])->name, "open_url");
  // \U and \M are no JSON escapes, so their backslashes stay; \n is one, so the last part of the
  // path becomes a line feed and "ew".
  EXPECT_EQ(extract_tool_call_blocks(kSeeds[1])->args["path"], "C:\\Users\\Me\new");
  EXPECT_EQ(extract_tool_call_blocks(kSeeds[2])->preamble, "Sure {x}");
  EXPECT_EQ(extract_tool_call_blocks(kSeeds[3])->args["text"], "h\u00e9llo \u65e5\u672c \u00e9");
  EXPECT_FALSE(extract_tool_call_blocks(kSeeds[4]).has_value());
  EXPECT_EQ(extract_tool_call_blocks(kSeeds[5])->args["args"].size(), 2u);
}

}  // namespace
}  // namespace nimbrel
