/*
 * Checks how a tool call written as text in a model's reply is read. Each row of the large table
 * feeds one reply to extract_tool_call_blocks and compares the name, the arguments and the words
 * before the call. The helpers strip_code_fence, extract_json_object and trim_lenient are then
 * checked alone, with input that is cut short, wrongly escaped or ill-formed. The tests share no
 * state, so a failing row depends on its own input alone.
 */
#include "agent/tagged_calls.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;

// The fields after found are compared only when a call is read, so rows that expect none leave
// them out.
struct CallCase {
  const char* label;
  std::string reply;
  bool found;
  std::string name = {};
  std::string preamble = {};
  // The default is an empty object, not null, so a found row that leaves it out requires the
  // arguments to read as {}; the null row has to pass json(nullptr).
  json args = json::object();
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// bytes.
void PrintTo(const CallCase& c, std::ostream* out) { *out << c.label; }

class ExtractToolCallBlocks : public ::testing::TestWithParam<CallCase> {};

TEST_P(ExtractToolCallBlocks, ReadsTheFirstCallOrNothing) {
  const CallCase& c = GetParam();
  const auto call = extract_tool_call_blocks(c.reply);
  ASSERT_EQ(call.has_value(), c.found) << c.label;
  if (!call) return;
  EXPECT_EQ(call->name, c.name) << c.label;
  EXPECT_EQ(call->preamble, c.preamble) << c.label;
  EXPECT_FALSE(call->id.has_value()) << c.label;
  EXPECT_EQ(call->args, c.args) << c.label;
}

// The preamble shows which search found the call. Between complete tags it ends before the opening
// tag; in the bare search it runs up to the object, so an unclosed <tool_call> becomes part of it.
// The row cut off after "hi" has two open braces and no closing one, so two are added. Tests are
// named by index because the labels hold blanks and colons, which test names may not, so a row put
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExtractToolCallBlocks,
    ::testing::Values(
        CallCase{"plain tagged call with words before",
                 "Let me look. <tool_call>{\"tool\":\"read_file\",\"args\":{\"path\":\"/tmp/a\"}}</tool_call>", true,
                 "read_file", "Let me look.", json{{"path", "/tmp/a"}}},
        CallCase{"fenced json with CRLF line ends inside the tags",
                 "<tool_call>\r\n```json\r\n{\"tool\":\"scroll\",\"args\":{\"direction\":\"down\"}}\r\n```\r\n</tool_call>",
                 true, "scroll", "", json{{"direction", "down"}}},
        CallCase{"two blocks: only the first counts",
                 "<tool_call>{\"tool\":\"a\",\"args\":{}}</tool_call> then <tool_call>{\"tool\":\"b\"}</tool_call>",
                 true, "a"},
        CallCase{"opening tag without closing tag falls back to the bare search",
                 "Sure <tool_call>\n{\"tool\":\"take_screenshot\",\"args\":{}}", true, "take_screenshot",
                 "Sure <tool_call>"},
        CallCase{"missing args is an empty object", "<tool_call>{\"tool\":\"read_clipboard\"}</tool_call>", true,
                 "read_clipboard"},
        CallCase{"null args stay null", "<tool_call>{\"tool\":\"read_clipboard\",\"args\":null}</tool_call>", true,
                 "read_clipboard", "", json(nullptr)},
        CallCase{"args holding JSON text stay a string",
                 "<tool_call>{\"tool\":\"x\",\"args\":\"{\\\"a\\\":1}\"}</tool_call>", true, "x", "",
                 json("{\"a\":1}")},
        CallCase{"empty tool name inside tags is returned", "<tool_call>{\"tool\":\"\",\"args\":{}}</tool_call>", true,
                 ""},
        CallCase{"empty tool name without tags is no call", "{\"tool\":\"\",\"args\":{}}", false},
        CallCase{"lone backslashes before U and D stay literal",
                 "<tool_call>{\"tool\":\"list_dir\",\"args\":{\"path\":\"C:\\Users\\Docs\"}}</tool_call>", true,
                 "list_dir", "", json{{"path", "C:\\Users\\Docs"}}},
        CallCase{"backslash before n becomes a line feed",
                 "<tool_call>{\"tool\":\"list_dir\",\"args\":{\"path\":\"C:\\new\"}}</tool_call>", true, "list_dir",
                 "", json{{"path", "C:\new"}}},
        CallCase{"backslash before users is a broken unicode escape: no call",
                 "<tool_call>{\"tool\":\"list_dir\",\"args\":{\"path\":\"C:\\users\"}}</tool_call>", false},
        CallCase{"cut off after the last value: both braces added",
                 "<tool_call>{\"tool\":\"type_text\",\"args\":{\"text\":\"hi\"", true, "type_text", "<tool_call>",
                 json{{"text", "hi"}}},
        CallCase{"cut off inside a string: nothing", "{\"tool\":\"type_text\",\"args\":{\"text\":\"hi", false},
        CallCase{"prose braces before the call object are skipped",
                 "Use {braces} like this: {\"tool\":\"get_active_window\",\"args\":{}}", true, "get_active_window",
                 "Use {braces} like this:"},
        CallCase{"an object without a tool key is no call", "{\"name\":\"read_file\",\"args\":{}}", false},
        CallCase{"nested objects inside args are kept",
                 "<tool_call>{\"tool\":\"n\",\"args\":{\"a\":{\"b\":[1,{\"c\":\"}\"}]}}}</tool_call>", true, "n", "",
                 json{{"a", {{"b", json::array({1, json{{"c", "}"}}})}}}}},
        CallCase{"unicode preamble and arguments; unicode white space trimmed",
                 "\u3000Voil\u00e0\u00a0<tool_call>{\"tool\":\"type_text\",\"args\":{\"text\":\"\u65e5\u672c \\u00e9\"}}"
                 "</tool_call>",
                 true, "type_text", "Voil\u00e0", json{{"text", "\u65e5\u672c \u00e9"}}},
        CallCase{"tags in another letter case are no tags",
                 "<TOOL_CALL>{\"tool\":\"scroll\",\"args\":{}}</TOOL_CALL>", true, "scroll", "<TOOL_CALL>"},
        CallCase{"garbage inside the tags falls back to a bare object after them",
                 "<tool_call>not json</tool_call> {\"tool\":\"scroll\"}", true, "scroll",
                 "<tool_call>not json</tool_call>"},
        CallCase{"a bare call inside a fence without tags", "Here:\n```json\n{\"tool\":\"read_clipboard\"}\n```", true,
                 "read_clipboard", "Here:\n```json"},
        CallCase{"tool that is not a text is no call", "<tool_call>{\"tool\":5}</tool_call>", false},
        CallCase{"closing tag before opening tag", "</tool_call><tool_call>", false},
        CallCase{"empty reply", "", false},
        CallCase{"tags with nothing between", "<tool_call></tool_call>", false}),
    [](const auto& info) { return std::to_string(info.index); });

// The language tag goes only when it directly follows the backticks: in the row with a blank after
// them, json stays as text. Backticks inside a string value are left alone, since that input does
// not start with a fence.
TEST(StripCodeFence, RemovesFenceAndLanguageTag) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"  ```json\n{\"a\":1}\n```  ", "{\"a\":1}"},
      {"```JSON\r\n{}\r\n```", "{}"},
      {"```\n{}", "{}"},       // no closing line: only the opening line goes
      {"``", "``"},           // too short
      {"```", ""},
      {"``` json\n{}\n```", "json\n{}"},  // a blank ends the language tag
      {"{\"x\":\"```\"}", "{\"x\":\"```\"}"},
  };
  for (const auto& row : rows) EXPECT_EQ(strip_code_fence(row.in), row.out) << row.in;
}

// Closing is by count: {"a":[1,2 lacks one ] and one }, added in that order. For [1, {"a":2 the
// same order gives [1, {"a":2]}, which is no JSON, so nothing is returned. In the C:\temp\x row,
// \t is a valid escape and becomes a tab, while \x is none and keeps its backslash.
TEST(ExtractJsonObject, RepairsAndCloses) {
  struct Row {
    std::string in;
    std::optional<json> out;
  };
  const Row rows[] = {
      {" {\"a\":1} ", json{{"a", 1}}},
      {R"({"p":"C:\temp\x"})", json{{"p", "C:\temp\\x"}}},
      {"{\"p\":\"a\\\u00e9\"}", json{{"p", "a\\\u00e9"}}},
      {"{\"a\":[1,2", json{{"a", {1, 2}}}},
      {"{\"a\":{\"b\":1}", json{{"a", {{"b", 1}}}}},
      {"{\"a\":\"[{", std::nullopt},  // string still open: not closed
      {"", std::nullopt},
      {"]]}}", std::nullopt},
      {"{\"a\":1}}", std::nullopt},  // counts below zero: nothing to add
      {"[1, {\"a\":2", std::nullopt},  // plain counts: ']' is added before '}'
  };
  for (const auto& row : rows) EXPECT_EQ(extract_json_object(row.in), row.out) << row.in;
}

// 200 open brackets are refused although 200 closing ones would balance them, while 100 balanced
// levels pass. The second input also shows that the outer value may be an array.
TEST(ExtractJsonObject, RefusesNestingBeyondTheLimit) {
  std::string deep(200, '[');
  EXPECT_FALSE(extract_json_object(deep).has_value());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(extract_json_object(ok).has_value());
}

// With zeros for the missing bytes, E3 would decode to U+3000 and E2 80 to U+2000, both of them
// spaces.
TEST(TrimLenient, NeverReadsPastIllFormedEnds) {
  // Truncated sequences whose lead bytes would decode to spaces if the
  // missing bytes were taken as zeros.
  EXPECT_EQ(trim_lenient("\xE3"), "\xE3");
  EXPECT_EQ(trim_lenient("\xE2\x80"), "\xE2\x80");
  // E3 80 80 is the whole sequence for U+3000, so here it is trimmed, as is the ASCII blank in
  // front.
  EXPECT_EQ(trim_lenient(" a\xE3\x80\x80"), "a");
  // A lone continuation byte is no white space, so trimming stops at it and the blanks inside
  // stay.
  EXPECT_EQ(trim_lenient("\x80 x \x80"), "\x80 x \x80");
}

}  // namespace
}  // namespace nimbrel
