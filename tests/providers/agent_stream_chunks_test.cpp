/*
 * Pins down how one line of a provider's streamed reply becomes a chunk that the rest of the
 * program can read alike for every provider. The path has two steps: parse_stream_line turns the
 * line into normalised JSON, or nothing, and read_stream_chunk turns such JSON into a typed
 * StreamChunk or a failure text. stream_chunk_from_line goes from line to typed chunk in one call.
 * StreamLines is the stateful reader: it must be given the lines in order, because an event line
 * can change what the following data line means. The provider string selects the line format, and
 * an unknown value is read as Ollama.
 */
#include "providers/agent_stream_chunks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

using nlohmann::json;

// One row of the table below. An empty `expected` means that the line must yield no chunk at all,
// which differs from a chunk with nothing in it. `name` becomes part of the test's name, so it
// must be unique and hold only letters, digits or underscores.
struct LineCase {
  const char* name;
  const char* provider;
  std::string line;
  std::optional<json> expected;
};

class ParseStreamLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseStreamLine, GivesTheNormalisedChunkOrNothing) {
  const auto& c = GetParam();
  const auto got = parse_stream_line(c.line, c.provider);
  if (!c.expected) {
    // The message after << is evaluated only when the check fails, so an empty optional is not
    // dereferenced here.
    EXPECT_FALSE(got.has_value()) << got->dump();
  } else {
    ASSERT_TRUE(got.has_value());
    // Comparing the dumped text is stricter than comparing values: nlohmann treats 1 and 1.0 as
    // equal, but they dump differently. Object members are kept sorted by key, so the order in
    // which a row writes them does not matter.
    EXPECT_EQ(got->dump(), c.expected->dump());
  }
}

const json kDone = {{"done", true}};
// The shape of a text chunk. `done` is written out as false, so parsing has to give that member
// too and not leave it out.
json content(const char* text) { return json{{"done", false}, {"message", {{"content", text}}}}; }
// The fragment is nested unchanged, so a row states exactly which members of the provider's tool
// call must survive.
json delta(const json& fragment) { return json{{"done", false}, {"message", {{"tool_call_delta", fragment}}}}; }

// OpenAI-style lines need "data: " with its blank. Only finish_reason "tool_calls" ends the reply
// early; after "stop" the end comes from [DONE]. A delta with a tool_calls list is searched for
// one fragment and its text is ignored: index 1 is passed over, while 0, -1, 1.5 and a missing
// index are taken. An error member wins over choices, unless it is null. Managed errors that name
// a vendor are replaced by a neutral sentence, and a trailing model tag is cut off. Anthropic goes
// by the payload's `type`, so [DONE] means nothing there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStreamLine,
    ::testing::Values(
        // OpenAI-compatible server-sent events.
        LineCase{"DoneMarker", "openai", "data: [DONE]", kDone},
        LineCase{"DoneMarkerWithBlanksAndCr", "groq", "  data: [DONE] \t\r", kDone},
        LineCase{"DoneWithoutBlankAfterColon", "openai", "data:[DONE]", std::nullopt},
        LineCase{"EmptyLine", "openai", "   ", std::nullopt},
        LineCase{"EventLine", "managed", "event: ping", std::nullopt},
        LineCase{"TooShort", "managed", "data:", std::nullopt},
        LineCase{"PayloadNotJson", "openai", "data: {nope", std::nullopt},
        LineCase{"Text", "managed", R"(data: {"choices":[{"delta":{"content":"Hé"}}]})", content("Hé")},
        LineCase{"EmptyText", "openai", R"(data: {"choices":[{"delta":{"content":""}}]})", std::nullopt},
        LineCase{"RoleOnlyDelta", "openai", R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
        LineCase{"NoChoices", "openai", R"(data: {"choices":[]})", std::nullopt},
        LineCase{"StopWithEmptyDelta", "openai", R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})",
                 std::nullopt},
        LineCase{"FinishToolCallsKeepsTheLastFragment", "groq",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}]})",
                 json({{"done", true},
                       {"finish_reason", "tool_calls"},
                       {"message", {{"tool_call_delta", {{"index", 0}, {"function", {{"arguments", "}"}}}}}}}})},
        LineCase{"FinishToolCallsWithEmptyDelta", "openai",
                 R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
                 json({{"done", true}, {"finish_reason", "tool_calls"}})},
        LineCase{"FinishToolCallsSkipsASecondCallsFragment", "openai",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b"}]},"finish_reason":"tool_calls"}]})",
                 json({{"done", true}, {"finish_reason", "tool_calls"}})},
        // Errors reported inside a successful stream.
        LineCase{"ErrorObject", "openai", R"(data: {"error":{"message":"Overloaded","type":"server_error"}})",
                 json({{"error", "Overloaded"}})},
        LineCase{"ErrorText", "groq", R"(data: {"error":"over capacity","choices":[{"delta":{"content":"x"}}]})",
                 json({{"error", "over capacity"}})},
        LineCase{"ErrorWithoutMessage", "openai", R"(data: {"error":{"code":502}})", json({{"error", R"({"code":502})"}})},
        LineCase{"NullErrorIsNoError", "openai", R"(data: {"error":null,"choices":[{"delta":{"content":"x"}}]})",
                 content("x")},
        LineCase{"ManagedErrorNamingAVendor", "managed",
                 R"(data: {"error":{"message":"Upstream gemini-2.5 failed","code":502}})",
                 json({{"error", "The assistant is unavailable right now. Try again shortly."}})},
        LineCase{"ManagedCleanError", "managed", R"(data: {"error":{"message":"Please try again. [model: x/y]"}})",
                 json({{"error", "Please try again."}})},
        LineCase{"OnlyFirstCallFragment", "openai",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b"},{"index":0,"id":"a","function":{"name":"click"}}]}}]})",
                 delta(json({{"index", 0}, {"id", "a"}, {"function", {{"name", "click"}}}}))},
        LineCase{"OnlySecondCallFragment", "openai",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b"}]}}]})", std::nullopt},
        LineCase{"FragmentWithoutIndex", "managed",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"x\""}}]}}]})",
                 delta(json({{"function", {{"arguments", "{\"x\""}}}}))},
        LineCase{"NegativeIndexIsTaken", "openai",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"n"}]}}]})",
                 delta(json({{"index", -1}, {"id", "n"}}))},
        LineCase{"FractionalIndexIsTaken", "openai",
                 R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1.5,"id":"f"}]}}]})",
                 delta(json({{"index", 1.5}, {"id", "f"}}))},
        LineCase{"ToolCallsListHidesContent", "openai",
                 R"(data: {"choices":[{"delta":{"content":"hi","tool_calls":[]}}]})", std::nullopt},
        LineCase{"ToolCallsNotAListFallsBackToContent", "openai",
                 R"(data: {"choices":[{"delta":{"content":"hi","tool_calls":null}}]})", content("hi")},
        // Anthropic server-sent events.
        LineCase{"AnthropicStop", "anthropic", R"(data: {"type":"message_stop"})", kDone},
        LineCase{"AnthropicText", "anthropic",
                 R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", content("Hi")},
        LineCase{"AnthropicDeltaWithoutText", "anthropic",
                 R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})",
                 std::nullopt},
        LineCase{"AnthropicEventLine", "anthropic", "event: content_block_delta", std::nullopt},
        LineCase{"AnthropicError", "anthropic",
                 R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                 json({{"error", "Overloaded"}})},
        LineCase{"AnthropicErrorWithoutError", "anthropic", R"(data: {"type":"error"})",
                 json({{"error", "The reply was cut off. Try again."}})},
        LineCase{"AnthropicErrorMemberOfAnotherType", "anthropic",
                 R"(data: {"type":"ping","error":{"message":"x"}})", std::nullopt},
        LineCase{"AnthropicDoneMarker", "anthropic", "data: [DONE]", std::nullopt},
        LineCase{"AnthropicOtherType", "anthropic", R"(data: {"type":"message_start","message":{}})", std::nullopt},
        LineCase{"AnthropicTypeNotText", "anthropic", R"(data: {"type":5})", std::nullopt},
        // Ollama lines pass through unchanged; any other provider value is Ollama.
        LineCase{"OllamaLine", "ollama", R"( {"message":{"role":"assistant","content":"x"},"done":false} )",
                 json({{"message", {{"role", "assistant"}, {"content", "x"}}}, {"done", false}})},
        LineCase{"CapitalisedProviderIsOllama", "OpenAI", R"({"choices":[],"done":true})",
                 json({{"choices", json::array()}, {"done", true}})},
        LineCase{"CapitalisedProviderDataLine", "Groq", "data: [DONE]", std::nullopt},
        LineCase{"OllamaNotJson", "", "not json", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStreamLine, RefusesDeeplyNestedLinesWithoutCrashing) {
  // 200000 levels are enough to exhaust the stack of code that recurses once per bracket, so the
  // line has to be refused before anything walks it that way.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(parse_stream_line(deep, "ollama").has_value());
  // The same nesting behind the data prefix, because that payload is reached by a different path
  // than a bare Ollama line.
  EXPECT_FALSE(parse_stream_line("data: {\"choices\":" + deep + "}", "openai").has_value());
  // Brackets inside strings do not count.
  const std::string text = R"({"message":{"content":")" + std::string(500, '[') + R"("}})";
  // 500 brackets within a text value must pass: a depth check that merely counted characters would
  // throw away ordinary replies that contain code.
  EXPECT_TRUE(parse_stream_line(text, "ollama").has_value());
}

TEST(StreamLines, TellRecordsOfTheStreamFromOtherLines) {
  struct Case {
    const char* provider;
    std::vector<std::string> lines;  // read in order by one reader
    // Says whether the line belongs to the provider's stream format, not whether it gave a chunk:
    // the role-only delta in the first row is a record although parse_stream_line returns nothing
    // for it.
    bool record;                     // of the last line
    std::optional<std::string> error;
  };
  // HTML pages and payloads that are not JSON are no records, which lets a caller tell a proxy's
  // or portal's page from a real reply. After "event: error" this changes: a payload that is not
  // JSON is a record and its raw text becomes the error, while null or an error without a message
  // gives the fixed "cut off" sentence.
  const Case cases[] = {
      {"openai", {R"(data: {"choices":[{"delta":{"role":"assistant"}}]})"}, true, std::nullopt},
      {"openai", {"data: [DONE]"}, true, std::nullopt},
      {"managed", {"<html><body>Portal</body></html>"}, false, std::nullopt},
      {"groq", {"data: not json"}, false, std::nullopt},
      {"anthropic", {R"(data: {"type":"message_start","message":{}})"}, true, std::nullopt},
      {"anthropic", {"<!DOCTYPE html>"}, false, std::nullopt},
      {"ollama", {R"({"model":"m","done":false})"}, true, std::nullopt},
      {"ollama", {"<p>proxy error</p>"}, false, std::nullopt},
      {"ollama", {R"({"error":{"message":"out of memory"}})"}, true, "out of memory"},
      // An error event's data is the failure whatever it holds.
      {"anthropic", {"event: error", "data: null"}, true, "The reply was cut off. Try again."},
      {"anthropic", {"event: error", R"(data: "overloaded")"}, true, "overloaded"},
      {"anthropic", {"event: error", "data: upstream gone"}, true, "upstream gone"},
      {"anthropic", {"event: error", R"(data: {"type":"error","error":null})"}, true, "The reply was cut off. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + ": " + c.lines.back());
    // A new reader for each case, since an earlier "event: error" would otherwise colour the next
    // case's first line.
    StreamLines reader(c.provider);
    StreamLine line;
    // `line` is overwritten on each pass, so the checks below see the result of the last line
    // only.
    for (const auto& text : c.lines) line = reader.read(text);
    EXPECT_EQ(line.record, c.record);
    if (c.error) {
      ASSERT_TRUE(line.chunk);
      EXPECT_EQ(line.chunk->error, c.error);
    } else {
      // Passes both when there is no chunk and when there is a chunk without an error; the rows do
      // not tell these apart.
      EXPECT_FALSE(line.chunk && line.chunk->error);
    }
  }
}

TEST(StreamChunk, ReadsOllamaLinesIgnoringOtherMembers) {
  auto chunk = stream_chunk_from_line(
      R"({"model":"m","message":{"role":"assistant","content":"x","images":null},"done":false})", "ollama");
  ASSERT_TRUE(chunk.has_value());
  ASSERT_TRUE(chunk->message.has_value());
  EXPECT_EQ(chunk->message->content, "x");
  EXPECT_FALSE(chunk->message->tool_call_delta.has_value());
  // `done` is optional, and an empty optional does not equal false, so this also proves that the
  // member was read.
  EXPECT_EQ(chunk->done, false);
  EXPECT_FALSE(chunk->is_done());

  auto error = stream_chunk_from_line(R"({"error":"model not found"})", "ollama");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error, "model not found");
  EXPECT_FALSE(error->message.has_value());
  // An error does not count as the end of the reply: code that loops until is_done() has to look
  // at `error` as well.
  EXPECT_FALSE(error->is_done());
}

TEST(StreamChunk, ReadsEveryShapeThatParsingGives) {
  auto fragment = stream_chunk_from_line(
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"cl"}}]}}]})", "groq");
  // Checks each optional on the way down, so that the dereference below is valid.
  ASSERT_TRUE(fragment && fragment->message && fragment->message->tool_call_delta);
  EXPECT_EQ((*fragment->message->tool_call_delta)["id"], "c1");

  // The choice has no delta member at all, unlike the rows above with an empty one; the finish
  // reason must still come through.
  auto finish = stream_chunk_from_line(R"(data: {"choices":[{"finish_reason":"tool_calls"}]})", "openai");
  ASSERT_TRUE(finish.has_value());
  EXPECT_TRUE(finish->is_done());
  EXPECT_EQ(finish->finish_reason, "tool_calls");
}

TEST(StreamChunk, NullMembersMeanNotGiven) {
  auto chunk = read_stream_chunk(json{{"message", nullptr}, {"done", nullptr}, {"error", nullptr}});
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_FALSE(chunk->message.has_value());
  EXPECT_FALSE(chunk->done.has_value());
  EXPECT_FALSE(chunk->error.has_value());
  // A message whose members are all null is still a message: the outer optional is set and only
  // the inner ones are empty.
  auto inner = read_stream_chunk(json{{"message", {{"content", nullptr}, {"tool_call_delta", nullptr}}}});
  ASSERT_TRUE(inner) << inner.error();
  ASSERT_TRUE(inner->message.has_value());
  EXPECT_FALSE(inner->message->content.has_value());
  EXPECT_FALSE(inner->message->tool_call_delta.has_value());
}

TEST(StreamChunk, ReadsListsByPosition) {
  // A list is read by position: message, done, error, finish_reason, and within the message
  // content, then tool_call_delta. The null in third place leaves `error` unset.
  auto chunk = read_stream_chunk(json::parse(R"([["hi",{"id":"x"}],true,null,"stop"])"));
  ASSERT_TRUE(chunk) << chunk.error();
  EXPECT_EQ(chunk->message->content, "hi");
  EXPECT_EQ(chunk->message->tool_call_delta, json({{"id", "x"}}));
  EXPECT_TRUE(chunk->is_done());
  EXPECT_FALSE(chunk->error.has_value());
  EXPECT_EQ(chunk->finish_reason, "stop");
}

TEST(StreamChunk, RefusesWrongShapesAndTypes) {
  struct Case {
    const char* json_text;
    const char* fragment;  // part of the failure text
  };
  // Lists must have the exact length: three or five entries are refused where four are needed, and
  // a message list of one where two are needed. An empty fragment is found in any text, so that
  // row checks only that reading fails.
  const Case cases[] = {
      {"5", "struct StreamChunk"},
      {R"("text")", "struct StreamChunk"},
      {"[null,true,null]", "struct StreamChunk"},
      {"[null,true,null,null,null]", ""},
      {R"({"message":7})", "struct ChunkMsg"},
      {R"({"message":["a"]})", "struct ChunkMsg"},
      {R"({"done":"yes"})", "bool"},
      {R"({"error":{"code":1}})", "string"},
      {R"({"message":{"content":3}})", "string"},
  };
  for (const auto& c : cases) {
    auto chunk = read_stream_chunk(json::parse(c.json_text));
    ASSERT_FALSE(chunk) << c.json_text;
    EXPECT_NE(chunk.error().find(c.fragment), std::string::npos) << c.json_text << " -> " << chunk.error();
  }
  // Through the one-call path the same failure becomes an empty optional, and its reason is lost.
  EXPECT_FALSE(stream_chunk_from_line(R"({"done":"yes"})", "ollama").has_value());
}

}  // namespace
}  // namespace nimbrel
