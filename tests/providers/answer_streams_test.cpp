// The four answer roads against a loopback stub server streaming real
// SSE / NDJSON bodies: relayed pieces, endings, history, failures, cancel.
#include <gtest/gtest.h>

#include <stop_token>

#include "answer_support.h"
#include "net/http_client.h"
#include "providers/answer_stream.h"
#include "providers/provider_errors.h"
#include "providers/reply_ending.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Recording;
using testing::StubReply;
using testing::StubRequest;
using testing::StubServer;

enum class Road { openai, managed, anthropic, local };

// The local road is chosen by the provider name "ollama", not "local"; the result is used as the
// setting and as the label in traces.
std::string road_name(Road road) {
  switch (road) {
    case Road::openai: return "openai";
    case Road::managed: return "managed";
    case Road::anthropic: return "anthropic";
    case Road::local: return "ollama";
  }
  // Reached just for a value outside the enum. Leaving out a default case above lets the compiler
  // warn when a new road is added.
  return {};
}

// The openai and managed roads stream the same SSE format and share the default branch; the other
// two have formats of their own.
std::string piece(Road road, const std::string& text) {
  switch (road) {
    case Road::anthropic: return testing::anthropic_piece(text);
    case Road::local: return testing::ndjson_piece(text);
    default: return testing::sse_piece(text);
  }
}

// The mark that ends a stream differs by road: a message_stop event, a chunk with done set, or the
// [DONE] line.
std::string terminator(Road road) {
  switch (road) {
    case Road::anthropic: return "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    case Road::local: return "{\"message\":{\"content\":\"\"},\"done\":true}\n";
    default: return "data: [DONE]\n\n";
  }
}

// Removes all newlines at the end, not just one, since SSE events end in two and a single one left
// over would still complete the line.
std::string without_line_ends(std::string text) {
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

// Each vendor gets a different key, so a key sent to the wrong road shows up in the header checks.
AppConfig settings_for(Road road) {
  AppConfig config;
  config.provider = road_name(road);
  config.openai_api_key = "sk-openai";
  config.groq_api_key = "sk-groq";
  config.anthropic_api_key = "sk-ant";
  config.history_max_entries = 7;
  return config;
}

// The local base gets an extra slash, and the service base has the "/api" path, from which the
// managed target "/api/chat/completions" results.
AnswerRouting routing_to(const StubServer& stub) {
  AnswerRouting routing;
  routing.addresses.groq = stub.base_url();
  routing.addresses.openai = stub.base_url();
  routing.addresses.anthropic = stub.base_url();
  routing.addresses.service_api = stub.url("/api");
  routing.local_model_base = stub.base_url() + "/";
  routing.access_token = [] { return Result<std::string>("tok-123"); };
  return routing;
}

AnswerQuestion simple_question() {
  AnswerQuestion q;
  q.prompt = "What is this?";
  q.model = "m";
  q.query = "q";
  q.content_type = "text";
  q.context_preview = "preview";
  q.system = "sys";
  return q;
}

struct Run {
  Result<void> result;
  std::vector<StubRequest> requests;
};

// The caller owns the recorder, so it can set on_event beforehand and look at the events
// afterwards. The default stop token has no source and can't be triggered.
Run run_road(Road road, StubReply reply, Recording& rec, std::stop_token stop = {}) {
  auto stub = StubServer::start(std::move(reply));
  auto result = stream_answer(rec.sink(stop), simple_question(), settings_for(road), routing_to(*stub));
  // The requests are copied into the result here, before the stub goes out of scope.
  return {std::move(result), stub->requests()};
}

const Road kRoads[] = {Road::openai, Road::managed, Road::anthropic, Road::local};

struct StreamCase {
  std::string name;
  // A function and not a fixed list, because the same case has to be written in the wire format of
  // each road.
  std::function<std::vector<std::string>(Road)> pieces;
  std::vector<std::string> chunks;
};

// Each case runs on every road and must end in the same way: the pieces in order, one "ai-done",
// and one history entry with the joined text. Where the network cuts the bytes must make no
// difference.
TEST(AnswerStreams, RelaysPiecesAndEndsOnceWithHistory) {
  const std::string cafe = "caf\xC3\xA9 \xE2\x82\xAC";
  const StreamCase cases[] = {
      {"terminator stops reading",
       [](Road r) { return std::vector{piece(r, "Hel"), piece(r, "lo") + terminator(r) + piece(r, "ignored")}; },
       {"Hel", "lo"}},
      {"body ends without terminator", [](Road r) { return std::vector{piece(r, "a"), piece(r, "b")}; }, {"a", "b"}},
      {"character split between reads",
       [&](Road r) {
         std::string whole = piece(r, cafe);
         // The first part ends with byte C3 and the second begins with A9, which together form one
         // character. The text has to be in the body as raw bytes: if it were escaped, find would
         // return npos, npos + 1 would wrap to 0, and nothing would be split.
         const auto cut = whole.find("\xC3") + 1;
         return std::vector{whole.substr(0, cut), whole.substr(cut)};
       },
       {cafe}},
      {"event split between reads",
       [](Road r) {
         std::string whole = piece(r, "hello");
         // The last part takes what the division leaves over: 100 bytes would be split into 33, 33
         // and 34.
         const auto third = whole.size() / 3;
         return std::vector{whole.substr(0, third), whole.substr(third, third), whole.substr(2 * third)};
       },
       {"hello"}},
      {"unterminated last line is dropped",
       [](Road r) { return std::vector{piece(r, "kept"), without_line_ends(piece(r, "lost"))}; },
       {"kept"}},
      {"noise and empty pieces are skipped",
       [](Road r) {
         // For the local road "{}" is a valid chunk without a message, for the others it is not a
         // data line; either way it adds no piece.
         return std::vector{std::string("garbage\n\r\n: ping\n"), piece(r, ""), piece(r, "x"), std::string("{}\n")};
       },
       {"x"}},
  };
  for (Road road : kRoads) {
    for (const auto& c : cases) {
      SCOPED_TRACE(road_name(road) + ": " + c.name);
      Recording rec;
      auto run = run_road(road, StubReply::streamed(200, {{"Content-Type", "text/event-stream"}}, c.pieces(road), 20ms),
                          rec);
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(rec.chunks(), c.chunks);
      EXPECT_EQ(rec.endings(), std::vector<std::string>{"ai-done"});
      // Must stop here on a mismatch, since the next line takes the first entry.
      ASSERT_EQ(rec.history.size(), 1u);
      const auto& [entry, max] = rec.history[0];
      std::string joined;
      for (const auto& chunk : c.chunks) joined += chunk;
      EXPECT_EQ(entry.response, joined);
      EXPECT_EQ(entry.query, "q");
      EXPECT_EQ(entry.content_type, "text");
      EXPECT_EQ(entry.context_preview, "preview");
      EXPECT_EQ(entry.timestamp, "2025-03-01T09:15:30+00:00");
      // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 comes after 8 digits, a
      // hyphen, 4 digits and another hyphen, and holds the version, here 4 for a random one.
      EXPECT_EQ(entry.id.size(), 36u);
      EXPECT_EQ(entry.id[14], '4');
      EXPECT_TRUE(entry.tool_calls.empty());
      EXPECT_EQ(max, 7u);  // the settings' history_max_entries on every road
    }
  }
}

// The body breaks off in the middle of the transfer, unlike the case above where it ends properly
// without a terminator and counts as complete. The caller gets the error as a result, but no
// ending event is sent and no history is written.
TEST(AnswerStreams, MidStreamDisconnectKeepsPiecesAndEndsNothing) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    Recording rec;
    auto run = run_road(road, StubReply::chunked(200, {}, {piece(road, "part"), "data: {\"cho"}, false), rec);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), road == Road::managed ? "The reply was cut off. Try again." : kDecodeErrorText);
    EXPECT_EQ(rec.chunks(), std::vector<std::string>{"part"});
    EXPECT_TRUE(rec.endings().empty());
    EXPECT_TRUE(rec.history.empty());
  }
}

// Unlike a broken connection, an error record in the stream does send "ai-error", and the result
// carries the same text. Pieces relayed before it stay relayed, but the partial answer is not kept
// in history.
TEST(AnswerStreams, AnErrorRecordInsideTheStreamFailsTheAnswer) {
  struct Case {
    Road road;
    std::string record;
    std::string text;
  };
  // The managed road filters the text: a message naming an upstream model is replaced by the
  // general sentence, while "Please ask again later." passes. The other roads show the message as
  // it came.
  const Case cases[] = {
      {Road::openai, "data: {\"error\":{\"message\":\"Overloaded\",\"type\":\"server_error\"}}\n\n", "Overloaded"},
      {Road::openai, "data: {\"error\":\"over capacity\"}\n\n", "over capacity"},
      {Road::managed, "data: {\"error\":{\"message\":\"Upstream gemini-2.5 failed\",\"code\":502}}\n\n",
       std::string(kUnavailableSentence)},
      {Road::managed, "data: {\"error\":{\"message\":\"Please ask again later.\"}}\n\n", "Please ask again later."},
      {Road::anthropic,
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       "Overloaded"},
      {Road::local, "{\"error\":\"model runner has unexpectedly stopped\"}\n", "model runner has unexpectedly stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(road_name(c.road) + ": " + c.record);
    Recording rec;
    // Nothing after the error record is read.
    auto run = run_road(c.road,
                        StubReply::streamed(200, {}, {piece(c.road, "Partial "), c.record + piece(c.road, "more"),
                                                      terminator(c.road)}),
                        rec);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.text);
    // "more" is sent in the same write as the error record, so it may already have been received
    // when the record is read, and still must not be relayed.
    EXPECT_EQ(rec.chunks(), std::vector<std::string>{"Partial "});
    EXPECT_EQ(rec.endings(), std::vector<std::string>{"ai-error:" + c.text});
    EXPECT_TRUE(rec.history.empty());
  }
}

// Success needs at least one record of the road. A body that ends early after real pieces is
// accepted, but one without a single record is not, even with status 200.
TEST(AnswerStreams, AReplyWithoutARecordOfTheRoadIsAnError) {
  // Status 200 from a captive portal or a proxy: its page, or nothing at all.
  const std::string page = "<!DOCTYPE html>\n<html><body><h1>Sign in to the network</h1></body></html>\n";
  for (Road road : kRoads) {
    for (const std::string& body : {page, std::string()}) {
      SCOPED_TRACE(road_name(road) + (body.empty() ? ": empty" : ": page"));
      Recording rec;
      auto run = run_road(road, StubReply::full(200, {{"Content-Type", "text/html"}}, body), rec);
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), kReplyUnreadableText);
      EXPECT_TRUE(rec.chunks().empty());
      EXPECT_EQ(rec.endings(), std::vector<std::string>{"ai-error:" + std::string(kReplyUnreadableText)});
      EXPECT_TRUE(rec.history.empty());
    }
  }
}

TEST(AnswerStreams, AnAnswerPastTheBoundEndsWithAnError) {
  // 1 MiB pieces and no end in sight: the answer stops once it passes the
  // bound, with the sentence that says so, and is kept nowhere.
  const std::string mib(std::size_t{1} << 20, 'a');
  // Eight pieces more than fit within the bound, so the stub can't run out of data before the
  // bound is passed.
  const std::size_t most = kMaxReplyBytes / mib.size() + 8;
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    std::vector<std::string> pieces(most, piece(road, mib));
    Recording rec;
    auto run = run_road(road, StubReply::streamed(200, {{"Content-Type", "text/event-stream"}}, std::move(pieces)), rec);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), kReplyTooLargeText);
    EXPECT_EQ(rec.endings(), std::vector<std::string>{"ai-error:" + std::string(kReplyTooLargeText)});
    // With a bound of N MiB, N pieces fit and one more may be relayed before the check stops the
    // answer, so N + 1 is the upper limit.
    EXPECT_LE(rec.chunks().size(), kMaxReplyBytes / mib.size() + 1);
    EXPECT_TRUE(rec.history.empty());
  }
}

TEST(AnswerStreams, ErrorStatusSendsAiErrorAndWritesNoHistory) {
  struct Case {
    Road road;
    std::uint16_t status;
    HeaderList headers;
    std::string body;
    // The text of the event and the text of the result are kept apart because the local road makes
    // them differ: its event includes the response body, its result just the status.
    std::string event;
    std::string result;
  };
  const std::string html = "<html><body>bad gateway</body></html>";
  // The openai road uses the vendor's text if the error is an object with a message. Otherwise it
  // falls back to status, reason and raw body, as for {"error":"plain"}, a form that is accepted
  // as text inside a stream. The managed road uses its own sentences for 429 and 401.
  const Case cases[] = {
      {Road::openai, 401, {{"Content-Type", "application/json"}},
       R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})", "Invalid API Key",
       "Invalid API Key"},
      {Road::openai, 400, {}, R"({"error":{"message":""}})", "", ""},  // the vendor's text, even empty
      {Road::openai, 502, {{"Content-Type", "text/html"}}, html, "HTTP 502 Bad Gateway: " + html,
       "HTTP 502 Bad Gateway: " + html},
      {Road::openai, 404, {}, R"({"error":"plain"})", R"(HTTP 404 Not Found: {"error":"plain"})",
       R"(HTTP 404 Not Found: {"error":"plain"})"},
      {Road::openai, 599, {}, "", "HTTP 599 <unknown status code>: ", "HTTP 599 <unknown status code>: "},
      {Road::anthropic, 401, {}, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "invalid x-api-key", "invalid x-api-key"},
      {Road::managed, 429, {}, R"({"error":{"message":"slow down"}})", std::string(kRateLimitedSentence),
       std::string(kRateLimitedSentence)},
      {Road::managed, 401, {}, "", service_error_message(401, ""), service_error_message(401, "")},
      {Road::local, 404, {}, R"({"error":"model 'm' not found"})", R"(HTTP 404 Not Found: {"error":"model 'm' not found"})",
       "HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(road_name(c.road) + " " + std::to_string(c.status));
    Recording rec;
    auto run = run_road(c.road, StubReply::full(c.status, c.headers, c.body), rec);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.result);
    EXPECT_EQ(rec.endings(), std::vector<std::string>{"ai-error:" + c.event});
    EXPECT_TRUE(rec.chunks().empty());
    EXPECT_TRUE(rec.history.empty());
  }
}

TEST(AnswerStreams, NothingListeningGivesConnectionTextWithoutEvents) {
  // A stub that is started and stopped leaves a port nobody listens on.
  auto stub = StubServer::start(StubReply::full(200, {}, ""));
  // Routing and base address have to be taken before the stub is destroyed, since both are read
  // from it.
  AnswerRouting routing = routing_to(*stub);
  const std::string base = stub->base_url();
  stub.reset();  // closes the listening socket
  struct Case {
    Road road;
    std::string text;
  };
  const Case cases[] = {
      {Road::openai, "Connection error: " + send_error_text(base + "/v1/chat/completions")},
      {Road::anthropic, "Connection error: " + send_error_text(base + "/v1/messages")},
      {Road::local, "Connection error: " + send_error_text(base + "/api/chat")},
      {Road::managed, "Could not reach Nimbrel's server. Check your connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(road_name(c.road));
    Recording rec;
    // Calls stream_answer directly, because run_road would start a stub of its own and the
    // connection would succeed.
    auto result = stream_answer(rec.sink(), simple_question(), settings_for(c.road), routing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // No connection means no events at all, not even "ai-error"; the returned error is the one
    // sign of failure.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(rec.history.empty());
  }
}

// The stub sends one piece and then keeps silent with the connection open, so without a working
// stop this test would not return.
TEST(AnswerStreams, StopEndsAStreamThatHangs) {
  for (Road road : kRoads) {
    SCOPED_TRACE(road_name(road));
    std::stop_source stop;
    Recording rec;
    // The stop is requested from inside the event callback, so it comes after the first piece was
    // relayed and while the stream is still being read.
    rec.on_event = [&](std::string_view) { stop.request_stop(); };
    auto reply = StubReply::streamed(200, {}, {piece(road, "first")}).then_silent();
    // Counts from the end, so it depends on then_silent() leaving the close as the last step but
    // one.
    reply.steps.erase(reply.steps.end() - 2);  // the close before the silence
    auto run = run_road(road, std::move(reply), rec, stop.get_token());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), kCancelledText);
    EXPECT_EQ(rec.chunks(), std::vector<std::string>{"first"});
    // A cancelled answer is reported through the result alone: the piece stays relayed, but no
    // ending is sent and nothing is saved.
    EXPECT_TRUE(rec.endings().empty());
    EXPECT_TRUE(rec.history.empty());
  }
}

TEST(AnswerStreams, RequestsCarryTheirAddressHeadersAndBody) {
  struct Case {
    Road road;
    std::string target;
    std::string header;
    std::string value;
  };
  // An empty value means that the header must be missing, which is how the local road is checked
  // for sending no credentials.
  const Case cases[] = {
      {Road::openai, "/v1/chat/completions", "authorization", "Bearer sk-openai"},
      {Road::managed, "/api/chat/completions", "authorization", "Bearer tok-123"},
      {Road::anthropic, "/v1/messages", "x-api-key", "sk-ant"},
      {Road::local, "/api/chat", "authorization", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(road_name(c.road));
    Recording rec;
    // A terminator without any piece is a valid, empty answer. It is a record of the road, unlike
    // the empty body in the earlier test, which fails.
    auto run = run_road(c.road, StubReply::streamed(200, {}, {terminator(c.road)}), rec);
    ASSERT_TRUE(run.result) << run.result.error();
    ASSERT_EQ(run.requests.size(), 1u);
    const auto& request = run.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("content-type"), "application/json");
    if (c.value.empty()) {
      EXPECT_FALSE(request.header(c.header));
    } else {
      EXPECT_EQ(request.header(c.header), c.value);
    }
    if (c.road == Road::anthropic) {
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
      // The key goes in x-api-key on this road, so a bearer header must not be sent as well.
      EXPECT_FALSE(request.header("authorization"));
    }
    auto body = json::parse(request.body);
    if (c.road == Road::managed) {
      // No "/" in the model: the service chooses; the system text ends with the short-answer note.
      EXPECT_FALSE(body.contains("model"));
      EXPECT_EQ(body["messages"][0]["content"],
                "sys Keep responses short and conversational. Answer only what was asked.");
    } else {
      EXPECT_EQ(body["model"], "m");
    }
    EXPECT_EQ(body["stream"], true);
  }
}

}  // namespace
}  // namespace nimbrel
