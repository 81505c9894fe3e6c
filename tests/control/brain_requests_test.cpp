/*
 * Checks one exchange with the chat service, from the request body to the reply's text and tool
 * calls. Bodies are given to the parser directly to pin down how streamed pieces merge; the rest
 * goes over real connections to a local stub, which plays broken, slow, oversized and refused
 * replies. A turn yields either a whole reply or one sentence that says what went wrong, with
 * nothing of a half-read reply handed on. The wait before a retry is tested on a manual clock, the
 * other exchanges on the real one.
 */
#include "control/brain_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brain_test_support.h"
#include "control/screen_tools.h"
#include "net/http_client.h"
#include "providers/provider_errors.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::content_delta;
using testing::data_line;
using testing::delta;
using testing::kEventStream;
using testing::sse;
using testing::StubReply;
using testing::StubServer;

// pieces has to be an array even for a single piece, because a piece without an index is told
// apart by its position in it.
json calls_delta(json pieces) { return delta(json{{"tool_calls", std::move(pieces)}}); }

json piece(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
           std::optional<std::string> arguments) {
  // What is not given is left out, not set to null: a piece that continues a call can lack both id
  // and name and bring just more argument text. function is there in any case, if need be as an
  // empty object.
  json p = json::object();
  if (index) p["index"] = *index;
  if (id) p["id"] = *id;
  json function = json::object();
  if (name) function["name"] = *name;
  if (arguments) function["arguments"] = *arguments;
  p["function"] = std::move(function);
  return p;
}

// A generated id: "call_", 32 lower-case hex digits, "_", the position.
bool generated_id(const std::string& id, std::size_t position) {
  static const std::regex pattern("call_[0-9a-f]{32}_([0-9]+)");
  std::smatch m;
  return std::regex_match(id, m, pattern) && m[1] == std::to_string(position);
}

// ---- the request ------------------------------------------------------------

TEST(BuildBrainRequest, SendsTheWholeConversationWithTheGridToolsAndNoModel) {
  const std::vector<json> conversation = {json{{"role", "system"}, {"content", "sys"}},
                                          json{{"role", "user"}, {"content", "hi"}}};
  const json tools = annotate_coordinate_schema();
  const auto request = build_brain_request({"https://svc.example/api/chat/completions", "tok"}, conversation, tools);

  EXPECT_EQ(request.endpoint, "https://svc.example/api/chat/completions");
  EXPECT_EQ(request.token, "tok");
  EXPECT_EQ(request.body, (json{{"messages", conversation},
                                {"tools", tools},
                                {"tool_choice", "auto"},
                                {"parallel_tool_calls", false},
                                {"stream", true}}));
  // Keys leave in byte order.
  EXPECT_TRUE(request.body.dump().starts_with(R"({"messages":[{"content":"sys","role":"system"})"));
}

TEST(RequestBrainTurn, PostsCompactJsonWithTheBearerTokenAndReadsTheStream) {
  auto stub = StubServer::start(StubReply::streamed(
      200, kEventStream, {data_line(content_delta("Hel")), data_line(content_delta("lo")), "data: [DONE]\n\n"}));
  const auto request =
      build_brain_request({stub->url("/api/chat/completions"), "tok-1"}, std::vector<json>{json{{"role", "user"}, {"content", "é"}}},
                          annotate_coordinate_schema());

  auto reply = request_brain_turn(request, real_clock());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (BrainReply{"Hello", {}}));

  const auto seen = stub->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared as bytes, not as parsed JSON, so added blanks or an escaped é would show.
  EXPECT_EQ(seen[0].body, request.body.dump());
}

// ---- parsing a reply ----------------------------------------------------------

struct ParseCase {
  const char* what;
  std::string body;
  std::string text;
  // Expected calls; an empty id means a generated one.
  std::vector<BrainToolCall> calls;
};

// A piece belongs to the call last opened under its key, which is its index, or its place in its
// own array when it has none. An id unlike that call's opens a new call; a missing or equal id
// adds to the arguments. So the pieces a 1, b 2, no id 3 and b 4, all under index 0, give a with
// "1" and b with "2" + "3" + "4" = "234". The first name given stands and later ones are ignored.
TEST(ParseBrainReply, MergesStreamedPiecesIntoTextAndWholeCalls) {
  // An index of 5.0 is not an integer, so that piece falls back to its place, 0, finds no call
  // there, and opens one with an empty name and a generated id. An event that parses makes the
  // body readable even when it holds nothing, which is why {} followed by a broken line is an
  // empty reply and not an error. A whole JSON document has its text in message, an event in
  // delta.
  const std::vector<ParseCase> cases = {
      {"content pieces in order; the closing marker adds nothing",
       sse({content_delta("Hel"), content_delta(""), content_delta("lo")}), "Hello", {}},
      {"no closing marker, CR LF lines, event names, comments, no blank after data:",
       "event: message\r\n: keep-alive\r\ndata:" + content_delta("Hel").dump() + "\r\n\r\ndata: " +
           content_delta("lo").dump() + "\r\n",
       "Hello", {}},
      {"an unterminated last line still counts", "data: " + content_delta("tail").dump(), "tail", {}},
      {"three pieces under index 0 make one call",
       sse({calls_delta({piece(0, "call_a", "click", "")}), calls_delta({piece(0, std::nullopt, std::nullopt, "{\"x\":")}),
            calls_delta({piece(0, std::nullopt, std::nullopt, "5}")})}),
       "",
       {{"call_a", "click", "{\"x\":5}"}}},
      {"a new id under the same index starts a new call; a piece without id continues the newest",
       sse({calls_delta({piece(0, "a", "click", "1")}), calls_delta({piece(0, "b", "key", "2")}),
            calls_delta({piece(0, std::nullopt, std::nullopt, "3")}), calls_delta({piece(0, "b", std::nullopt, "4")})}),
       "",
       {{"a", "click", "1"}, {"b", "key", "234"}}},
      {"without index, pieces are keyed by their position in their own array",
       sse({calls_delta({piece(std::nullopt, "a", "click", "A"), piece(std::nullopt, "b", "type", "B")}),
            calls_delta({piece(std::nullopt, std::nullopt, std::nullopt, "a"),
                         piece(std::nullopt, std::nullopt, std::nullopt, "b")})}),
       "",
       {{"a", "click", "Aa"}, {"b", "type", "Bb"}}},
      {"an index with a fraction is no index",
       sse({calls_delta({piece(5, "a", "click", "")}),
            calls_delta(json::array({json{{"index", 5.0}, {"function", {{"arguments", "X"}}}}}))}),
       "",
       {{"a", "click", ""}, {"", "", "X"}}},
      {"a second name is ignored; a call without a name keeps an empty one",
       sse({calls_delta({piece(0, "a", "click", ""), piece(1, "b", std::nullopt, "{}")}),
            calls_delta({piece(0, std::nullopt, "drag", "{}")})}),
       "",
       {{"a", "click", "{}"}, {"b", "", "{}"}}},
      {"text and calls together", sse({content_delta("On it."), calls_delta({piece(0, "a", "wait", "{}")})}), "On it.",
       {{"a", "wait", "{}"}}},
      {"one JSON document is read from message, not delta",
       json{{"choices", {{{"message", {{"content", "doc"}}}, {"delta", {{"content", "x"}}}}}}}.dump(), "doc", {}},
      {"the same object on a data: line is read from delta only",
       sse({json{{"choices", {{{"message", {{"content", "doc"}}}, {"delta", {{"content", "x"}}}}}}}}), "x", {}},
      {"an empty event and a line that is not JSON: an empty reply", "data: {}\ndata: nope\n", "", {}},
      {"a null error, missing or empty choices, roles and finish reasons add nothing",
       sse({json{{"error", nullptr}}, json{{"choices", json::array()}}, json{{"choices", "x"}},
            delta(json{{"role", "assistant"}, {"content", "ok"}}), json{{"choices", {{{"finish_reason", "stop"}}}}}}),
       "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = parse_brain_reply(c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, c.text);
    ASSERT_EQ(reply->tool_calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& got = reply->tool_calls[i];
      // The service sent no id for this call. The generated one ends in the call's place in the
      // reply, here i; some id is needed because the tool's answer has to name its call.
      if (c.calls[i].id.empty()) {
        EXPECT_TRUE(generated_id(got.id, i)) << got.id;
      } else {
        EXPECT_EQ(got.id, c.calls[i].id);
      }
      EXPECT_EQ(got.name, c.calls[i].name);
      EXPECT_EQ(got.arguments, c.calls[i].arguments);
    }
  }
}

TEST(ParseBrainReply, GeneratedIdsDifferPerCall) {
  auto reply = parse_brain_reply(sse({calls_delta({piece(0, std::nullopt, "click", "{}"),
                                                   piece(1, std::nullopt, "key", "{}")})}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tool_calls.size(), 2u);
  EXPECT_TRUE(generated_id(reply->tool_calls[0].id, 0)) << reply->tool_calls[0].id;
  EXPECT_TRUE(generated_id(reply->tool_calls[1].id, 1)) << reply->tool_calls[1].id;
  // The ids differ by their last part in any case, so only the 32 digits after the five characters
  // of "call_" are compared.
  EXPECT_NE(reply->tool_calls[0].id.substr(5, 32), reply->tool_calls[1].id.substr(5, 32));
}

// A body is unreadable when not one event or document can be taken from it; the closing marker
// does not count, nor does a line where data: is indented or has a capital. An error wins over
// text already received, and its message loses the bracketed tail: "Busy right now [model: x]"
// becomes "Busy right now".
TEST(ParseBrainReply, FailsWhenNothingCanBeReadOrAnEventCarriesAnError) {
  const struct {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty body", "", std::string(kBrainUnreadable)},
      {"plain text", "Service is down", std::string(kBrainUnreadable)},
      {"only the closing marker", "data: [DONE]\n\n", std::string(kBrainUnreadable)},
      {"data: not at the very start of the line", " data: {}\nData: {}\n", std::string(kBrainUnreadable)},
      {"a document with an error object", R"({"error":{"message":"Busy right now [model: x]"}})", "Busy right now"},
      {"an error event after text drops the text",
       sse({content_delta("partial"), json{{"error", "Quota used up"}}}), "Quota used up"},
      {"an error without a usable message is mapped as 502", sse({json{{"error", {{"code", 7}}}}}),
       std::string(kUnavailableSentence)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = parse_brain_reply(c.body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

// ---- one turn over the wire ---------------------------------------------------

BrainTurnLimits short_limits() {
  BrainTurnLimits limits;
  limits.connect_timeout = 2s;
  // Short enough for the cases that wait in silence to finish quickly. Tests where something else
  // must end the exchange raise it, so that the time limit cannot be what ended it.
  limits.total_timeout = 400ms;
  return limits;
}

BrainRequest request_to(const std::string& url) {
  return build_brain_request({url, "tok"}, std::vector<json>{json{{"role", "user"}, {"content", "hi"}}}, json::array());
}

// What decides between the two connection sentences is whether the head of the reply arrived:
// after it, a break or the time limit counts as cut off, before it as unreachable. An error status
// goes before the body, so a 401 with a readable event stream is still a refused sign-in.
TEST(RequestBrainTurn, TurnsEveryFailureIntoOneSentence) {
  // A piece that parses by itself, so the cut-off cases have text they could return and must fail
  // all the same.
  const std::string good = data_line(content_delta("partial"));
  // No length and no chunks, so by HTTP's rules the body lasts until the connection closes.
  // Staying silent after it leaves the reply unfinished.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  // Taken from the reply's real bytes, head included, so that cutting ten from the end shortens
  // the body alone while the stated length still promises all of it.
  const std::size_t whole_size = StubReply::full(200, kEventStream, good + good).bytes().size();
  const struct {
    const char* what;
    StubReply reply;
    std::string error;
  } cases[] = {
      {"401 with an event-stream body", StubReply::full(401, kEventStream, sse({content_delta("hi")})),
       std::string(kSignInRefusedSentence)},
      {"500 with the service's own message",
       StubReply::full(500, {{"Content-Type", "application/json"}}, R"({"error":{"message":"Down for upkeep"}})"),
       "Down for upkeep"},
      {"503 with markup", StubReply::full(503, {}, "<html>busy</html>"), std::string(kUnavailableSentence)},
      {"400 without a body", StubReply::full(400, {}, ""), std::string(kBadRequestSentence)},
      {"a chunked body that breaks off after a piece",
       StubReply::chunked(200, kEventStream, {good}, /*finish=*/false), std::string(kReplyCutOffText)},
      {"a body shorter than its length", StubReply::full(200, kEventStream, good + good).cut_after(whole_size - 10),
       std::string(kReplyCutOffText)},
      {"the head, then nothing until the time limit", StubReply{}.then_send(head + good).then_silent(),
       std::string(kReplyCutOffText)},
      {"no answer at all within the time limit", StubReply::silent(), std::string(kServiceUnreachableText)},
      {"the connection closes without an answer", StubReply::raw(""), std::string(kServiceUnreachableText)},
      {"200 with plain text", StubReply::full(200, {{"Content-Type", "text/plain"}}, "hello"),
       std::string(kBrainUnreadable)},
      {"200 whose event carries an error", StubReply::full(200, kEventStream, sse({json{{"error", "Try later"}}})),
       "Try later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubServer::start(c.reply);
    auto reply = request_brain_turn(request_to(stub->url("/api/chat/completions")), real_clock(), short_limits());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

// One reply's text and one call's arguments are bounded: the turn stops
// reading once the reply passes the bound, even while the body goes on, and
// nothing of it is parsed or carried out.
TEST(RequestBrainTurn, AReplyPastItsBoundFailsWhileTheBodyGoesOn) {
  BrainTurnLimits limits = short_limits();
  limits.total_timeout = 20s;
  // Eight pieces of 1024 blanks make 8192 bytes, twice this bound; the two pieces of the last
  // check stay below it with the JSON around them.
  limits.max_reply_bytes = 4096;
  // Blanks are allowed between JSON tokens, so the joined arguments still parse: {"x":1, then 2048
  // blanks, then "y":2}.
  const std::string arguments(1024, ' ');
  const auto stream_of = [&](std::size_t pieces, bool then_silent) {
    std::vector<std::string> lines{data_line(calls_delta(json::array({piece(0, "c1", "click", "{\"x\":1,")})))};
    for (std::size_t i = 0; i < pieces; ++i) lines.push_back(data_line(calls_delta(json::array({piece(0, std::nullopt, std::nullopt, arguments)}))));
    if (!then_silent) lines.push_back(data_line(calls_delta(json::array({piece(0, std::nullopt, std::nullopt, "\"y\":2}")}))));
    StubReply reply = StubReply::streamed(200, kEventStream, std::move(lines));
    if (then_silent) {
      reply.steps.pop_back();  // the close
      reply.then_silent();
    }
    return reply;
  };
  for (const auto& [label, text] : {std::pair{"text", true}, std::pair{"arguments", false}}) {
    SCOPED_TRACE(label);
    // Text pieces or argument pieces past the bound, then silence: without
    // the bound the turn would wait for its time limit and fail as cut off.
    StubReply reply = text ? StubReply::streamed(200, kEventStream,
                                                 std::vector<std::string>(8, data_line(content_delta(arguments))))
                           : stream_of(8, true);
    // The text reply needs the same change that stream_of makes by itself: the close goes, so the
    // body has no end for the turn to reach.
    if (text) {
      reply.steps.pop_back();
      reply.then_silent();
    }
    auto stub = StubServer::start(reply);
    auto turn = request_brain_turn(request_to(stub->url("/api/chat/completions")), real_clock(), limits);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), kReplyTooLargeText);
  }
  // A reply within the bound is read and parsed as before.
  auto stub = StubServer::start(stream_of(2, false));
  auto turn = request_brain_turn(request_to(stub->url("/api/chat/completions")), real_clock(), limits);
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_EQ(turn->tool_calls.size(), 1u);
  EXPECT_EQ(json::parse(turn->tool_calls[0].arguments), (json{{"x", 1}, {"y", 2}}));
}

TEST(RequestBrainTurn, UnreachableServiceAndUnusableAddress) {
  std::string closed_url;
  {
    // The stub goes at the end of this block, which leaves an address where nothing listens any
    // more.
    auto stub = StubServer::start(StubReply::silent());
    closed_url = stub->url("/api/chat/completions");
  }
  auto refused = request_brain_turn(request_to(closed_url), real_clock(), short_limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kServiceUnreachableText);

  auto unusable = request_brain_turn(request_to("not an address"), real_clock(), short_limits());
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), kBuilderErrorText);
}

TEST(RequestBrainTurn, DecodesTheBodyByItsCharset) {
  // \xe9 is é in ISO-8859-1 but not valid UTF-8 by itself, so the body has to be converted before
  // it is parsed as JSON. The result has the two bytes c3 a9.
  const std::string latin1 = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xe9\"}}]}\n\n";
  auto stub = StubServer::start(
      StubReply::full(200, {{"Content-Type", "text/event-stream; charset=iso-8859-1"}}, latin1));
  auto reply = request_brain_turn(request_to(stub->url("/c")), real_clock(), short_limits());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "caf\xc3\xa9");
}

// Serves the given replies in order, the last one again when they run out.
std::unique_ptr<StubServer> serve_in_order(std::vector<StubReply> replies) {
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  return StubServer::start([replies = std::move(replies), served](const testing::StubRequest&) {
    const std::size_t i = served->fetch_add(1);
    return replies[std::min(i, replies.size() - 1)];
  });
}

TEST(RequestBrainTurn, RetriesOnceAfterThreeSecondsOnARateLimit) {
  const StubReply limited = StubReply::full(429, {}, R"({"error":{"message":"Slow down"}})");
  const StubReply answer = StubReply::full(200, kEventStream, sse({content_delta("ok")}));
  const struct {
    const char* what;
    // The second case keeps a good answer ready as its third reply, and the turn must fail without
    // asking for it: one retry is all there is. The failure has a fixed sentence, not the
    // service's own "Slow down".
    std::vector<StubReply> replies;
    Result<BrainReply> expected;
  } cases[] = {
      {"429 then 200 succeeds", {limited, answer}, BrainReply{"ok", {}}},
      {"429 twice fails with the rate-limit sentence", {limited, limited, answer},
       fail(std::string(kRateLimitedSentence))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = serve_in_order(c.replies);
    ManualClock clock;
    const auto request = request_to(stub->url("/api/chat/completions"));
    auto turn = std::async(std::launch::async, [&] { return request_brain_turn(request, clock, short_limits()); });

    // A sleeper means that the first 429 has been read. Moved 2999 ms on, it still sleeps and no
    // second request is out; the last millisecond completes the 3 s and lets the retry go.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2999ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(stub->requests().size(), 1u);
    clock.advance(1ms);

    EXPECT_EQ(turn.get(), c.expected);
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, seen[1].body);
  }
}

TEST(RequestBrainTurn, AStopAbandonsTheExchange) {
  auto stub = StubServer::start(StubReply::silent());
  std::stop_source stop;
  BrainTurnLimits limits = short_limits();
  // So long that only the stop can be what ends the wait on the silent stub.
  limits.total_timeout = 60s;
  auto turn = std::async(std::launch::async, [&] {
    return request_brain_turn(request_to(stub->url("/c")), real_clock(), limits, stop.get_token());
  });
  while (stub->requests().empty()) std::this_thread::sleep_for(5ms);
  // Asked for only once the stub has seen the request, so that the stop meets an exchange in
  // flight and not one that has yet to begin. The text it gives is its own, apart from the ones
  // for an unreachable service or a reply cut off.
  stop.request_stop();
  auto reply = turn.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kCancelledText);
}

}  // namespace
}  // namespace nimbrel
