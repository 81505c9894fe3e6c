#include "control/mcp_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_writer.h"
#include "control/screen_tools.h"
#include "mcp_test_support.h"

namespace nimbrel {
namespace {

using mcp_test::StandInEngine;
using nlohmann::json;

// Gives none both for text that does not parse and for a message that gets no reply. The first
// also records a test failure, so a case that expects silence cannot pass merely because its
// message was malformed JSON.
std::optional<std::string> answer(StandInEngine& engine, std::string_view message_text) {
  const auto message = parse_mcp_message(message_text);
  EXPECT_TRUE(message) << message_text;
  if (!message) return std::nullopt;
  auto reply = handle_mcp_request(engine.callback(), *message);
  if (!reply) return std::nullopt;
  return mcp_reply_text(*reply);
}

struct ReplyCase {
  const char* label;
  const char* message;
  std::optional<std::string> reply;  // none: no reply and nothing carried out
};

// The id is pasted in as raw JSON, so a text id must bring its own quotes: 3 is passed as "3", but
// the id "p" as "\"p\"".
std::string method_not_found(std::string_view id) {
  return "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":" + std::string(id) +
         ",\"jsonrpc\":\"2.0\"}";
}

// Expected when the envelope itself is wrong but carries an id that can be answered under. The id
// is raw JSON here too.
std::string invalid_request(std::string_view id) {
  return "{\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":" + std::string(id) +
         ",\"jsonrpc\":\"2.0\"}";
}

// The id is fixed at 1, so a case using this must send id 1. The version is the one the client
// asked for if that was a string, even an empty one, and 2025-06-18 otherwise.
std::string initialize_reply(std::string_view version) {
  return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" +
         std::string(version) + R"(","serverInfo":{"name":"nimbrel-screen","version":"2.0.0"}}})";
}

TEST(McpServer, RepliesByIdAndMethod) {
  // The id decides first whether a reply is possible, then the envelope is checked, then the
  // method. So params of 5, "x" or null give -32600 whatever the method, while an array is a legal
  // envelope and fails with -32602 only in a method that needs an object. 18446744073709551615 is
  // the largest unsigned 64-bit value and comes back digit for digit; a longer number is parsed as
  // floating point and no longer counts as an integer. A message with a result or error is a
  // response and stays unanswered despite its id.
  const ReplyCase cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"id 0", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {"id -1", R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", R"({"id":-1,"jsonrpc":"2.0","result":{}})"},
      {"id 2^64-1", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {"id empty text", R"({"jsonrpc":"2.0","id":"","method":"ping"})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
      // An id that is no string or integer cannot be answered under: the
      // transports answer it with id null (`mcp_unaddressed_error`).
      {"id false", R"({"jsonrpc":"2.0","id":false,"method":"ping"})", std::nullopt},
      {"id object", R"({"jsonrpc":"2.0","id":{"a":[2.5,"x"],"b":null},"method":"ping"})", std::nullopt},
      {"id array", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", std::nullopt},
      {"id fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", std::nullopt},
      {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       std::nullopt},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      // Invalid with an id: an error its sender can match, never silence.
      {"no method", R"({"jsonrpc":"2.0","id":1})", invalid_request("1")},
      {"number as method", R"({"jsonrpc":"2.0","id":1,"method":5})", invalid_request("1")},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", invalid_request("1")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", invalid_request("\"a\"")},
      {"jsonrpc as a number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", invalid_request("1")},
      {"params a number", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":5})", invalid_request("1")},
      {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":"x"})", invalid_request("1")},
      {"params null", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", invalid_request("1")},
      {"tool call params an array", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["click"]})",
       R"({"error":{"code":-32602,"message":"Invalid params"},"id":1,"jsonrpc":"2.0"})"},
      {"an extra member", R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":true})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a response", R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt},
      {"an error response", R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", std::nullopt},
      {"resource listing", R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", method_not_found("3")},
      {"prompt listing", R"({"jsonrpc":"2.0","id":"p","method":"prompts/list"})", method_not_found("\"p\"")},
      {"method case matters", R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", method_not_found("3")},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"initialized with an id", R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})",
       method_not_found("4")},
      {"initialize, older version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       initialize_reply("2024-11-05")},
      {"initialize, empty version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":""}})",
       initialize_reply("")},
      {"initialize, no params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", initialize_reply("2025-06-18")},
      {"initialize, number version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20250618}})",
       initialize_reply("2025-06-18")},
      {"initialize, params not an object", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":["2024-11-05"]})",
       R"({"error":{"code":-32602,"message":"Invalid params"},"id":1,"jsonrpc":"2.0"})"},
      {"tool call without an id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"click"}})",
       std::nullopt},
      {"tool call with a null id", R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"click"}})",
       std::nullopt},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"id":2,"method":"tools/call","params":{"name":"click"}}])",
       std::nullopt},
      {"not an object", R"("ping")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StandInEngine engine;
    EXPECT_EQ(answer(engine, c.message), c.reply);
    // Silence alone is not enough: a click sent without an id, with a null id or inside a batch
    // must not be carried out either.
    if (!c.reply) {
      EXPECT_TRUE(engine.calls().empty());
    }
  }
}

// The handler is given only the engine callback and the message, so the list does not depend on an
// earlier handshake.
TEST(McpServer, ListsTheNineScreenToolsWithoutInitialize) {
  StandInEngine engine;
  const auto reply = answer(engine, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  ASSERT_TRUE(reply);
  const json expected = {{"id", 7}, {"jsonrpc", "2.0"}, {"result", {{"tools", screen_tool_list()}}}};
  EXPECT_EQ(*reply, to_json_text(expected));
  // The comparison above takes its tools from screen_tool_list itself and would hold for a list of
  // any length. This count pins the length, so adding or removing a tool means changing it.
  EXPECT_EQ(json::parse(*reply)["result"]["tools"].size(), 9u);
}

TEST(McpServer, ToolCallsGoToTheEngineAndItsAnswerComesBackUnchanged) {
  {
    StandInEngine engine;
    EXPECT_EQ(answer(engine, mcp_test::request_line(5, "tools/call", mcp_test::kClickParams)),
              mcp_test::click_reply(5));
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "click");
    EXPECT_EQ(calls[0].arguments, json::parse(R"({"x":10,"y":20,"purpose":"press OK"})"));
  }
  struct Case {
    const char* label;
    const char* message;
    const char* name;
    json arguments;
  };
  // None of these names a known tool, yet each call still reaches the engine, which decides the
  // answer. A name that is missing or not a string arrives as empty text. Missing arguments arrive
  // as null and an empty object as an empty object, and the comparison below tells the two apart.
  const Case cases[] = {
      {"no params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "", json()},
      {"name not a string", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7,"arguments":{}}})", "",
       json::object()},
      {"arguments kept as given",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope","arguments":[1]}})",
       "nope", json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The engine is set up to fail, and its failure must come back as a normal result with isError
    // true, not as a JSON-RPC error object.
    StandInEngine engine(ActionOutcome::error("There is no tool of that name."));
    EXPECT_EQ(answer(engine, c.message),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"There is no tool of that name.","type":"text"}],"isError":true}})");
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.name);
    EXPECT_EQ(calls[0].arguments, c.arguments);
  }
}

TEST(McpServer, ACallMissingARequiredArgumentOrWithOneOfTheWrongTypeNeverReachesTheEngine) {
  struct Case {
    const char* params;
    const char* error;
  };
  // Values are not converted: "20" and 10.5 are both refused as integers. Null arguments count as
  // none given, so move reports x, its first missing one. A direction of "in" has the right type
  // but is not one of the four allowed words, and gets a message that lists them. Each reply names
  // a single argument.
  const Case cases[] = {
      {R"({"name":"click","arguments":{"x":10,"purpose":"press OK"}})", "click needs an integer y"},
      {R"({"name":"click","arguments":{"x":10,"y":"20","purpose":"press OK"}})", "click needs an integer y"},
      {R"({"name":"click","arguments":{"x":10.5,"y":20,"purpose":"press OK"}})", "click needs an integer x"},
      {R"({"name":"click","arguments":{"x":10,"y":20}})", "click needs a string purpose"},
      {R"({"name":"move","arguments":null})", "move needs an integer x"},
      {R"({"name":"drag","arguments":{"from_x":1,"from_y":2,"to_x":3,"purpose":"p"}})", "drag needs an integer to_y"},
      {R"({"name":"scroll","arguments":{"x":1,"y":2,"purpose":"p"}})", "scroll needs a string direction"},
      {R"({"name":"scroll","arguments":{"x":1,"y":2,"direction":"in","purpose":"p"}})",
       "scroll needs direction to be up, down, left or right"},
      {R"({"name":"type","arguments":{"purpose":"p"}})", "type needs a string text"},
      {R"({"name":"key","arguments":{"keys":["ctrl","s"],"purpose":"p"}})", "key needs a string keys"},
      {R"({"name":"ask_user","arguments":{"question":true}})", "ask_user needs a string question"},
      // An optional argument that is given must fit as well.
      {R"({"name":"wait","arguments":{"seconds":"5"}})", "wait needs a number seconds"},
      {R"({"name":"click","arguments":{"x":1,"y":2,"purpose":"p","count":"2","risk":1}})",
       "click needs an integer count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    StandInEngine engine;
    const auto reply = answer(engine, mcp_test::request_line(3, "tools/call", c.params));
    // The innermost braces are name and value pairs, the next make them an object, and the outer
    // ones wrap it in an array. With one level fewer, content would become a plain object and the
    // comparison would fail.
    const json expected = {{"id", 3},
                           {"jsonrpc", "2.0"},
                           {"result", {{"content", {{{"type", "text"}, {"text", c.error}}}}, {"isError", true}}}};
    // The reply is compared while still optional, so a missing one fails the check instead of
    // being dereferenced.
    EXPECT_EQ(reply, to_json_text(expected));
    EXPECT_TRUE(engine.calls().empty());
  }
  // Tools that require nothing, and optional arguments left out, null or
  // fitting, go on.
  for (const char* params : {R"({"name":"screenshot"})", R"({"name":"wait","arguments":{"seconds":1.5}})",
                             R"({"name":"click","arguments":{"x":1,"y":2,"purpose":"p","count":2,"risk":null}})"}) {
    SCOPED_TRACE(params);
    StandInEngine engine;
    (void)answer(engine, mcp_test::request_line(3, "tools/call", params));
    // Only the passage to the engine matters here, so the reply is dropped. A null risk counts as
    // left out, and 1.5 is a fitting number of seconds.
    EXPECT_EQ(engine.calls().size(), 1u);
  }
}

TEST(McpServer, ParsesOneJsonValuePerMessage) {
  // A nesting depth of 100 must parse and one of 5000 must not; the exact limit in between is left
  // open. The accepted text is a bare array, since parsing takes any JSON value and leaves the
  // message's shape to the handler.
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  const std::string too_deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string text;
    bool parses;
  };
  // Whitespace around the value is fine, including a carriage return before the newline. A second
  // value, a trailing comma, a comment or a byte that is not UTF-8 makes the whole text fail.
  const Case cases[] = {
      {" \t{\"id\":1}\r\n", true}, {deep_ok, true},          {"", false},         {"\n", false},
      {"{} {}", false},            {"{\"id\":", false},       {"[1,]", false},     {"\"\xff\"", false},
      {too_deep, false},           {"// c\n{}", false},
  };
  for (const auto& c : cases) {
    // Shortened because the deepest case is 10000 characters long.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(parse_mcp_message(c.text).has_value(), c.parses);
  }
}

// The near misses are one byte short, one byte long and one changed byte. A comparison that
// stopped at the shorter length would accept both the longer token and the empty one.
TEST(McpServer, RunTokenMatchesOnlyTheSameBytes) {
  EXPECT_TRUE(run_token_matches(mcp_test::kToken, mcp_test::kToken));
  EXPECT_FALSE(run_token_matches(mcp_test::kToken.substr(1), mcp_test::kToken));
  EXPECT_FALSE(run_token_matches(mcp_test::kToken + "0", mcp_test::kToken));
  std::string upper = mcp_test::kToken;
  // This case works only while kToken has something other than a capital A at index 10.
  upper[10] = 'A';
  EXPECT_FALSE(run_token_matches(upper, mcp_test::kToken));
  EXPECT_FALSE(run_token_matches("", mcp_test::kToken));
}

}  // namespace
}  // namespace nimbrel
