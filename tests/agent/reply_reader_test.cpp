// Reading one streamed agent reply: what is shown while it streams, when
// reading stops, and which call is recognised at the end.
#include "agent/reply_reader.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Ollama-form lines: the stream's own normalised shape.
std::string content(std::string_view text) { return json{{"message", {{"content", text}}}}.dump() + "\n"; }
// One fragment of a native call. It lets the gathering of fragments be checked without the OpenAI
// wire form.
std::string delta(json d) { return json{{"message", {{"tool_call_delta", std::move(d)}}}}.dump() + "\n"; }

// Keeps events in the order they were sent, so a test can check the last one as well as the number
// of each kind.
struct Events {
  std::vector<std::pair<std::string, json>> seen;
  // The returned function points at this object, so Events has to outlive the read and must not be
  // moved meanwhile.
  EventSender sender() {
    return [this](std::string_view event, const json& payload) { seen.emplace_back(std::string(event), payload); };
  }
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : seen) {
      if (name == "ai-chunk") out.push_back(payload.get<std::string>());
    }
    return out;
  }
  // Each comparison adds 0 or 1.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& e : seen) n += e.first == name;
    return n;
  }
};

// Feeds the pieces in order, then the end (or a failure / silence).
struct Source {
  // The defaults describe a body that ends cleanly. When a failure is given it wins over the kind
  // of ending.
  explicit Source(std::deque<std::string> p, BodyRead::Kind l = BodyRead::Kind::end,
                  std::optional<std::string> f = std::nullopt)
      : pieces(std::move(p)), last(l), failure(std::move(f)) {}
  std::deque<std::string> pieces;
  BodyRead::Kind last;
  std::optional<std::string> failure;
  // Counts reads made once the pieces ran out. Zero shows that the reader stopped by itself and
  // not because the body was over.
  int reads_after_end = 0;

  // One piece is one read, whatever lines it holds, so the tests decide where the reads split the
  // stream. Once the pieces are gone, each further read gives the same ending again. The function
  // refers to this Source and uses up its pieces, so a Source serves one reply.
  std::function<Result<BodyRead>()> fn() {
    return [this]() -> Result<BodyRead> {
      if (!pieces.empty()) {
        std::string bytes = std::move(pieces.front());
        pieces.pop_front();
        return BodyRead{BodyRead::Kind::data, std::move(bytes)};
      }
      ++reads_after_end;
      if (failure) return fail(*failure);
      return BodyRead{last, {}};
    };
  }
};

ReplyOutcome read(Source& source, Events& events, std::string_view provider = "ollama") {
  return read_reply_from(source.fn(), provider, events.sender());
}

// Chunks follow the lines, not the reads: the second read holds two lines and gives two chunks.
// With no call recognised, the shown text stays and nothing is cleared.
TEST(ReplyReader, TextIsShownPieceByPieceAndNoCallIsMade) {
  Source source{{content("Hel"), content("lo ") + content("there.")}};
  Events events;
  auto outcome = read(source, events);
  EXPECT_EQ(events.chunks(), (std::vector<std::string>{"Hel", "lo ", "there."}));
  EXPECT_EQ(outcome.reply_text, "Hello there.");
  EXPECT_FALSE(outcome.call);
  EXPECT_TRUE(outcome.text_shown);
  EXPECT_EQ(events.count("agent-clear-preamble"), 0);
}

TEST(ReplyReader, TaggedCalls) {
  const std::string call = R"(<tool_call>{"tool":"read_file","args":{"path":"/tmp/a"}}</tool_call>)";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> chunks;
    bool cleared;
  };
  // In the first case reading ends at the closing tag, so the line after it in the same piece is
  // dropped. In the second nothing was shown, so there is nothing to clear. In the third "<tool"
  // is shown before the tag can be recognised, and the clearing takes it back. The opening tag has
  // 11 characters, so "_call>" plus substr(11) completes it exactly.
  const Case cases[] = {
      {"sentence and call in one piece", {content("Let me look. " + call) + content("never read")},
       {"Let me look. "}, true},
      {"reply begins with the tag", {content(call)}, {}, false},
      {"tag split between pieces", {content("Checking <tool"), content("_call>" + call.substr(11))},
       {"Checking <tool"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(std::deque<std::string>(c.pieces.begin(), c.pieces.end()));
    Events events;
    auto outcome = read(source, events);
    ASSERT_TRUE(outcome.call);
    EXPECT_EQ(outcome.call->name, "read_file");
    EXPECT_EQ(outcome.call->args, (json{{"path", "/tmp/a"}}));
    // A tagged call comes without an id, unlike a native one, which is given an id if the stream
    // sent none.
    EXPECT_FALSE(outcome.call->id);
    EXPECT_EQ(events.chunks(), c.chunks);
    EXPECT_EQ(events.count("agent-clear-preamble"), c.cleared ? 1 : 0);
    EXPECT_EQ(outcome.reply_text.find("never read"), std::string::npos);
  }
}

// Text after an opening tag is held back because it may be a call. When the body ends without one,
// the rest is shown without the tag and without its outer spaces: " and after  " becomes "and
// after".
TEST(ReplyReader, AnOpeningTagWithoutACallShowsTheHeldBackRestAtTheEnd) {
  Source source{{content("Before <tool_call> and after  ")}};
  Events events;
  auto outcome = read(source, events);
  EXPECT_FALSE(outcome.call);
  EXPECT_EQ(events.chunks(), (std::vector<std::string>{"Before ", "and after"}));
}

TEST(ReplyReader, NativeCallPiecesAreGathered) {
  // The id comes alone, the name in two parts ("click" and "_at") and the arguments in two ({"x":5
  // and ,"y":9}). Parts are joined in order of arrival, and the empty id in the last piece must
  // not replace "call_7".
  Source source{{delta({{"id", "call_7"}}), delta({{"function", {{"name", "click"}}}}),
                 delta({{"function", {{"name", "_at"}, {"arguments", "{\"x\":5"}}}}),
                 delta({{"id", ""}, {"function", {{"arguments", ",\"y\":9}"}}}})}};
  Events events;
  auto outcome = read(source, events);
  ASSERT_TRUE(outcome.call);
  EXPECT_EQ(outcome.call->name, "click_at");
  EXPECT_EQ(outcome.call->args, (json{{"x", 5}, {"y", 9}}));
  EXPECT_EQ(outcome.call->id, "call_7");
  EXPECT_EQ(outcome.call->preamble, "");

  // No id: a fresh lower-case UUID.
  Source no_id{{delta({{"function", {{"name", "take_screenshot"}, {"arguments", "{}"}}}})}};
  auto fresh = read(no_id, events);
  ASSERT_TRUE(fresh.call && fresh.call->id);
  // A UUID is 32 hex digits and 4 hyphens. Position 14 follows groups of 8 and 4 digits and two
  // hyphens, and holds the version, 4 for a random UUID.
  EXPECT_EQ(fresh.call->id->size(), 36u);
  EXPECT_EQ(fresh.call->id->at(14), '4');
  EXPECT_EQ(fresh.call->args, json::object());
}

// OpenAI-form lines of a click_at call whose arguments come in two halves.
std::string openai_line(json delta, const char* finish = nullptr) {
  // The finish reason belongs beside the delta, not inside it, and is left out altogether when
  // none is given.
  json choice{{"delta", std::move(delta)}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return "data: " + json{{"choices", {choice}}}.dump() + "\n\n";
}
// Unlike the name, the id is repeated in every piece, so gathering has to cope with the same id
// arriving twice.
std::string click_piece(const char* arguments, bool named) {
  json function{{"arguments", arguments}};
  if (named) function["name"] = "click_at";
  return openai_line({{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"function", function}}}}});
}

// Each case leaves the arguments without a complete JSON object, and the reply must then fail with
// one error and no call.
TEST(ReplyReader, ANativeCallWhoseArgumentsWereCutShortIsNeverCarriedOut) {
  // Written out rather than taken from the constant, so a change to the wording the user sees is
  // noticed here.
  const std::string cut = "The reply was cut off. Try again.";
  const std::string first = click_piece("{\"x\": 640, ", true);
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    BodyRead::Kind last;
    std::optional<std::string> failure;
    std::string error;  // the one "ai-error"
  };
  // An error record with an empty message falls back to the general text, and a broken
  // connection's own message is not shown. A finish record does not rescue arguments that fail to
  // parse, and [640, 360] parses but is no object. Empty arguments fail here because no finish
  // record came.
  const Case cases[] = {
      {"an error record", {first, "data: {\"error\":{\"message\":\"Overloaded\"}}\n"}, BodyRead::Kind::end,
       std::nullopt, "Overloaded"},
      {"an error record without a message", {first, "data: {\"error\":{\"message\":\"\"}}\n"},
       BodyRead::Kind::end, std::nullopt, cut},
      {"the connection broke", {first}, BodyRead::Kind::end, "error decoding response body", cut},
      {"silence", {first}, BodyRead::Kind::idle, std::nullopt, cut},
      {"the body ended", {first}, BodyRead::Kind::end, std::nullopt, cut},
      {"finished, but the arguments are no JSON object",
       {first, openai_line(json::object(), "tool_calls"), "data: [DONE]\n"}, BodyRead::Kind::end, std::nullopt, cut},
      {"arguments that are JSON but no object", {click_piece("[640, 360]", true), "data: [DONE]\n"},
       BodyRead::Kind::end, std::nullopt, cut},
      {"no arguments and no finish record", {click_piece("", true)}, BodyRead::Kind::end, std::nullopt, cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(c.pieces, c.last, c.failure);
    Events events;
    auto outcome = read(source, events, "openai");
    EXPECT_FALSE(outcome.call);
    EXPECT_TRUE(outcome.failed);
    ASSERT_EQ(events.count("ai-error"), 1);
    // The error has to be the last event, so nothing is shown after it.
    EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>{"ai-error", c.error}));
    EXPECT_EQ(events.count("agent-clear-preamble"), 0);
  }
}

// The counterpart of the test above: what counts is whether the arguments are complete, not
// whether a finish record came.
TEST(ReplyReader, WholeArgumentsRunWithoutTheFinishRecord) {
  struct Case {
    const char* name;
    std::deque<std::string> pieces;
    json args;
  };
  // The halves {"x": 640, and "y": 360} join to a full object, so a clean end of the body is
  // enough. An empty argument string proves nothing by itself; the finish record confirms that the
  // call takes none, and it becomes {}.
  const Case cases[] = {
      {"the body ended", {click_piece("{\"x\": 640, ", true), click_piece("\"y\": 360}", false)},
       {{"x", 640}, {"y", 360}}},
      {"no arguments after a finish record", {click_piece("", true), openai_line(json::object(), "tool_calls")},
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(c.pieces);
    Events events;
    auto outcome = read(source, events, "openai");
    ASSERT_TRUE(outcome.call);
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.call->name, "click_at");
    EXPECT_EQ(outcome.call->args, c.args);
    EXPECT_EQ(events.count("ai-error"), 0);
  }
}

TEST(ReplyReader, AReplyThatFailedCarriesNoCallWhateverArrived) {
  // Whole native arguments, a whole tagged object whose closing tag never
  // came, and plain text: after an error record, a broken body or silence
  // the reply is neither a call nor an answer.
  const std::string whole_native = click_piece("{\"x\": 640, \"y\": 360}", true);
  // The object is complete and just the closing tag is missing. After a clean end such text is
  // read as a call, so here it is the ending alone that rules the call out.
  const std::string open_tag = content(R"(Clicking. <tool_call>{"tool":"click_at","args":{"x":640,"y":360}})");
  // An empty record means that nothing is sent for this ending and the Source itself fails or goes
  // silent.
  struct Ending {
    const char* name;
    std::string record;
    BodyRead::Kind last;
    std::optional<std::string> failure;
    std::string error;
  };
  const Ending endings[] = {
      {"an error record", "data: {\"error\":{\"message\":\"Overloaded\"}}\n", BodyRead::Kind::end, std::nullopt,
       "Overloaded"},
      {"a broken body", "", BodyRead::Kind::end, "error decoding response body", std::string(kReplyCutOffText)},
      {"silence", "", BodyRead::Kind::idle, std::nullopt, std::string(kReplyCutOffText)},
  };
  // error_record is empty where the OpenAI form kept in Ending already fits the provider.
  struct Reply {
    const char* name;
    const char* provider;
    std::string body;
    std::string error_record;  // the provider's form of the error record
  };
  const Reply replies[] = {
      {"whole native arguments", "openai", whole_native, ""},
      {"a tagged call left open", "ollama", open_tag, R"({"error":"Overloaded"})" "\n"},
      {"text only", "ollama", content("Half an ans"), R"({"error":"Overloaded"})" "\n"},
  };
  for (const auto& reply : replies) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(reply.name) + ", " + ending.name);
      std::deque<std::string> pieces{reply.body};
      // The provider's own form replaces the general record, but only for the ending that sends
      // one. Otherwise a broken body or silence would turn into an error record.
      if (!ending.record.empty()) pieces.push_back(reply.error_record.empty() ? ending.record : reply.error_record);
      Source source(pieces, ending.last, ending.failure);
      Events events;
      auto outcome = read(source, events, reply.provider);
      EXPECT_FALSE(outcome.call);
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(events.count("ai-error"), 1);
      EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>{"ai-error", ending.error}));
      // Text already shown, such as "Half an ans", is left standing: clearing belongs to a
      // recognised call.
      EXPECT_EQ(events.count("agent-clear-preamble"), 0);
    }
  }
}

TEST(ReplyReader, ALineLongerThanTheLimitEndsTheReply) {
  // 8 MiB without a line feed against a 64 KiB limit: one "ai-error", and
  // reading stops at the limit rather than at the end of the line.
  Source source(std::deque<std::string>{});
  // With its "data: " prefix each piece is 6 bytes over the 64 KiB limit, so the first read is
  // already enough to pass it.
  for (int i = 0; i < 128; ++i) source.pieces.push_back("data: " + std::string(64 << 10, 'x'));
  Events events;
  // Calls the reader directly because the helper above has no parameter for the line limit. The
  // idle limit comes before it in the argument list and has to be spelled out.
  auto outcome = read_reply_from(source.fn(), "openai", events.sender(), kReplyIdleLimit, 64 << 10);
  EXPECT_FALSE(outcome.call);
  EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>{"ai-error", std::string(kLineTooLongText)}));
  EXPECT_EQ(events.count("ai-error"), 1);
  // More than 120 of the 128 pieces must remain, so at most 7 were read. The exact number is left
  // to the reader.
  EXPECT_GT(source.pieces.size(), 120u);
}

// The chunk was sent before the call was known and can't be withdrawn, so a separate event tells
// the listener to drop it.
TEST(ReplyReader, ShownTextBeforeANativeCallIsCleared) {
  Source source{{content("Sure."), delta({{"function", {{"name", "scroll"}, {"arguments", "{}"}}}})}};
  Events events;
  auto outcome = read(source, events);
  ASSERT_TRUE(outcome.call);
  EXPECT_EQ(events.chunks(), std::vector<std::string>{"Sure."});
  EXPECT_EQ(events.count("agent-clear-preamble"), 1);
}

TEST(ReplyReader, WhereReadingStops) {
  // A done chunk: later lines in the same piece are not handled.
  Source done{{content("a") + R"({"done":true})" "\n" + content("b")}};
  Events e1;
  EXPECT_EQ(read(done, e1).reply_text, "a");
  // The done line ends reading at once: the body is not even asked for its end.
  EXPECT_EQ(done.reads_after_end, 0);

  // A last line without its line feed is not read.
  Source tail{{content("a") + R"({"message":{"content":"b"}})"}};
  Events e2;
  EXPECT_EQ(read(tail, e2).reply_text, "a");

  // An error inside the stream: shown, and reading stops.
  Source error{{content("part") + R"({"error":"model overloaded"})" "\n" + content("more")}};
  Events e3;
  // The text before the error remains in reply_text, although the reply is reported as an error.
  EXPECT_EQ(read(error, e3).reply_text, "part");
  EXPECT_EQ(e3.seen.back(), (std::pair<std::string, json>{"ai-error", "model overloaded"}));
  EXPECT_EQ(e3.chunks(), std::vector<std::string>{"part"});

  // Silence: the reply was cut off, and what arrived is no answer.
  Source idle{{content("so far")}, BodyRead::Kind::idle};
  Events e4;
  auto silent = read(idle, e4);
  // A caller has to look at failed, since text had already been shown and its presence alone
  // doesn't make an answer.
  EXPECT_TRUE(silent.failed);
  EXPECT_EQ(e4.seen.back(), (std::pair<std::string, json>{"ai-error", std::string(kReplyCutOffText)}));
}

TEST(ReplyReader, ABrokenBodyFailsTheReplyAndItsCallDoesNotRun) {
  // Both braces are closed and only the closing tag is absent, so the two reads below differ in
  // nothing but how the body ends.
  const std::string call = R"(<tool_call>{"tool":"list_dir","args":{"path":"/x"}})";
  Source source{{content(call)}, BodyRead::Kind::end, "error decoding response body"};
  Events events;
  auto outcome = read(source, events);
  ASSERT_EQ(events.count("ai-error"), 1);
  EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>{"ai-error", "The reply was cut off. Try again."}));
  // The closing tag never came and the body broke: the call is not read.
  EXPECT_FALSE(outcome.call);
  EXPECT_TRUE(outcome.failed);

  // The same text ended by the body's clean end is read as the call.
  Source ended{{content(call)}};
  Events quiet;
  auto well = read(ended, quiet);
  ASSERT_TRUE(well.call);
  EXPECT_EQ(well.call->name, "list_dir");
  EXPECT_EQ(quiet.count("ai-error"), 0);
}

// Applies to every provider form: a body in which no record was found fails, even though the
// connection itself ended cleanly.
TEST(ReplyReader, ABodyWithoutARecordOfTheStreamIsAnError) {
  // A captive portal's page or an empty body with status 200: no answer.
  const std::string page = "<!DOCTYPE html>\n<html><body>Sign in to the network</body></html>\n";
  for (const char* provider : {"openai", "managed", "anthropic", "ollama"}) {
    for (const std::string& body : {page, std::string()}) {
      SCOPED_TRACE(std::string(provider) + ": " + body);
      // The empty body is given as no piece at all, so the very first read is already the end.
      Source source(body.empty() ? std::deque<std::string>{} : std::deque<std::string>{body});
      Events events;
      auto outcome = read(source, events, provider);
      EXPECT_TRUE(outcome.failed);
      EXPECT_FALSE(outcome.call);
      // The whole list is compared, which also shows that no part of the page was passed on as
      // answer text.
      EXPECT_EQ(events.seen, (std::vector<std::pair<std::string, json>>{
                                 {"ai-error", std::string(kReplyUnreadableText)}}));
    }
  }
  // One record of the stream, even one that carries nothing, makes a reply.
  Source role{{"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"}};
  Events events;
  // The role record brings neither text nor a call, yet the reply does not fail: an empty answer
  // differs from an unreadable one.
  EXPECT_FALSE(read(role, events, "openai").failed);
  EXPECT_EQ(events.count("ai-error"), 0);
}

TEST(ReplyReader, TextAndArgumentsPastTheBoundEndTheReply) {
  // 1 MiB lines without end: the reply fails once what it collected passes
  // the bound, and nothing after that line is read.
  const std::string mib(std::size_t{1} << 20, 'a');
  // line is a function so that each 1 MiB line is made when it is read and the whole stream is
  // never held in memory.
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string()> line;
  };
  // The arguments case opens a JSON string that is never closed, so it can't end by being
  // complete. The text case needs no opening piece. Both have to meet the same bound.
  const Case cases[] = {
      {"arguments", click_piece("{\"text\":\"", true), [&] { return click_piece(mib.c_str(), false); }},
      {"answer text", "", [&] { return openai_line({{"content", mib}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t lines_sent = 0;
    // Ends the source if the reader doesn't stop by itself, so the test fails instead of running
    // on. The 8 extra lines lie well above the 2 allowed in the last check.
    const std::size_t most = kMaxReplyBytes / mib.size() + 8;
    auto next = [&]() -> Result<BodyRead> {
      if (lines_sent == 0 && !c.first.empty()) {
        ++lines_sent;
        return BodyRead{BodyRead::Kind::data, c.first};
      }
      // The counter also rises for the read that reports the end, so a reader that goes on to the
      // end exceeds the allowed number.
      if (lines_sent++ >= most) return BodyRead{BodyRead::Kind::end, {}};
      return BodyRead{BodyRead::Kind::data, c.line()};
    };
    Events events;
    auto outcome = read_reply_from(next, "openai", events.sender());
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.call);
    EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>{"ai-error", std::string(kReplyTooLargeText)}));
    // Two reads beyond the bound are allowed: the opening piece and the line that crosses it.
    EXPECT_LE(lines_sent, kMaxReplyBytes / mib.size() + 2);
  }
}

TEST(ReplyReader, ACharacterSplitBetweenReadsArrivesWhole) {
  const std::string line = content("caf\u00e9 \U0001F600");
  const std::size_t split = line.find("\u00e9") + 1;  // inside the two bytes of é
  Source source{{line.substr(0, split), line.substr(split)}};
  Events events;
  EXPECT_EQ(read(source, events).reply_text, "caf\u00e9 \U0001F600");
}

// The blank line after the first record and the empty delta of the finish record give no chunk.
// The record after [DONE] is ignored, so "late" appears neither in the chunks nor in the reply
// text.
TEST(ReplyReader, OpenAiStreamLines) {
  Source source{{"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
                 "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n", "data: [DONE]\n",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"}};
  Events events;
  auto outcome = read(source, events, "openai");
  EXPECT_EQ(outcome.reply_text, "Hi");
  EXPECT_EQ(events.chunks(), std::vector<std::string>{"Hi"});
}

}  // namespace
}  // namespace nimbrel
