// Request bodies, model choice and the per-line readers of the answer roads.
#include <gtest/gtest.h>

#include <functional>

#include "providers/answer_stream.h"
#include "providers/anthropic_stream.h"
#include "providers/compatible_stream.h"
#include "core/endpoints.h"
#include "providers/local_chat.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using Images = std::optional<std::vector<std::string>>;

// With the defaults this is a first question: no earlier turns, system text "sys", model "m" and
// images unset. Unset images and an empty image list are different inputs, and the tests below
// rely on passing one or the other.
AnswerQuestion question(std::vector<json> conversation = {}, Images images = std::nullopt,
                        std::optional<std::string> system = "sys", std::string model = "m") {
  AnswerQuestion q;
  q.prompt = "hello";
  q.model = std::move(model);
  q.conversation = std::move(conversation);
  q.system = std::move(system);
  q.images = std::move(images);
  return q;
}

// The function gets the chosen model, the images, the vision model and the provider, and returns
// the model and images to send. Outside "managed", images go out with the vision model or not at
// all; "managed" passes both through unchanged.
TEST(PickAnswerModel, VisionModelAndImagesByProvider) {
  struct Case {
    std::string provider;
    Images images;
    std::string vision;
    std::string model;
    Images sent;
  };
  const Images one = std::vector<std::string>{"img"};
  // An engaged optional holding an empty vector compares unequal to nullopt, so the "openai" rows
  // tell "empty list kept" from "no list given".
  const Images none_listed = std::vector<std::string>{};
  const Case cases[] = {
      {"groq", one, "", "m", std::nullopt},          // no vision model: images dropped
      {"groq", one, "llava", "llava", one},          // vision model replaces the model
      {"ollama", one, "llava", "llava", one},
      {"managed", one, "", "m", one},                // managed: untouched
      {"managed", one, "llava", "m", one},
      {"openai", none_listed, "llava", "m", none_listed},  // an empty list changes nothing
      {"openai", std::nullopt, "llava", "m", std::nullopt},
      {"Managed", one, "", "m", std::nullopt},       // exact provider names only
  };
  for (const auto& c : cases) {
    auto picked = pick_answer_model("m", c.images, c.vision, c.provider);
    EXPECT_EQ(picked.model, c.model) << c.provider;
    // The vision model is added to the message because several rows share a provider and would
    // otherwise look alike when one fails.
    EXPECT_EQ(picked.images, c.sent) << c.provider << " " << c.vision;
  }
}

// Comparing the dumped text catches a surplus member as well as a missing one. That works because
// the keys come out sorted, so "content" stands before "role" and "messages" before "model".
TEST(CompatibleBody, MessagesImagesAndModelKey) {
  // First question with images: image parts in order, then the text part.
  auto body = compatible_chat_body(question({}, std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(body.dump(),
            R"({"messages":[{"content":"sys","role":"system"},{"content":[)"
            R"({"image_url":{"url":"data:image/jpeg;base64,A"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,B"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,C"},"type":"image_url"},)"
            R"({"text":"hello","type":"text"}],"role":"user"}],"model":"m","stream":true})");

  // A follow-up: turns copied member by member (missing ones null, others
  // dropped), no images, plain string content; empty model and system left out.
  std::vector<json> turns = {json{{"role", "user"}, {"content", "q1"}, {"images", json::array({"x"})}},
                             json{{"role", 7}}, json("not an object")};
  // The three turns show how little is checked when copying: "images" is dropped from the first,
  // the number 7 stays a number as role, and the bare string becomes a message with both members
  // null. The new prompt follows as the last message.
  body = compatible_chat_body(question(turns, std::vector<std::string>{"A"}, "", ""));
  EXPECT_EQ(body.dump(),
            R"({"messages":[{"content":"q1","role":"user"},{"content":null,"role":7},)"
            R"({"content":null,"role":null},{"content":"hello","role":"user"}],"stream":true})");

  // An empty image list sends the prompt as a plain string.
  body = compatible_chat_body(question({}, std::vector<std::string>{}, std::nullopt));
  // The system text is nullopt here, so the user message is the sole entry, which the size check
  // below confirms. Absent and empty system text thus have the same effect on this body.
  EXPECT_EQ(body["messages"].back()["content"], "hello");
  EXPECT_EQ(body["messages"].size(), 1u);
}

// Here the system text is a top-level member and not a first message, and max_tokens is always
// written in both bodies. Image blocks come before the text block, as in the other body format.
TEST(AnthropicBody, BlocksSystemAndModel) {
  auto body = anthropic_messages_body(question({}, std::vector<std::string>{"A"}));
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":8192,"messages":[{"content":[)"
            R"({"source":{"data":"A","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"text":"hello","type":"text"}],"role":"user"}],"model":"m","stream":true,"system":"sys"})");

  // A follow-up sends the text block alone, even with images; an empty model
  // is still sent; an empty system is left out.
  body = anthropic_messages_body(question({json{{"role", "assistant"}, {"content", "a1"}, {"x", 1}}},
                                          std::vector<std::string>{"A"}, "", ""));
  // The earlier turn loses its extra member "x" and keeps plain string content, while the new
  // prompt stays a list with one text block. Image "A" is absent because a turn came before it.
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":8192,"messages":[{"content":"a1","role":"assistant"},)"
            R"({"content":[{"text":"hello","type":"text"}],"role":"user"}],"model":"","stream":true})");
}

// This body keeps the order in which members are written: model, messages, stream, and role before
// content. It is compared as text, so changing the order of the writes breaks the test even though
// the JSON means the same.
TEST(LocalChatRequest, RecordOrderRolesAndImages) {
  std::vector<json> turns = {json{{"role", 3}, {"content", "c"}}, json{{"role", "assistant"}, {"content", 5}},
                             json(42)};
  auto request = local_answer_request(question(turns, std::vector<std::string>{"A"}));
  // Turns are repaired here and not copied as they are: role 3 becomes "user", content 5 becomes
  // an empty string, and the bare 42 becomes a user message with empty content. Image "A" is
  // dropped because this is a follow-up.
  EXPECT_EQ(chat_request_json(request).dump(),
            R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"c"},)"
            R"({"role":"assistant","content":""},{"role":"user","content":""},)"
            R"({"role":"user","content":"hello"}],"stream":true})");

  // First question: the images ride on the user message; an empty list is written.
  request = local_answer_request(question({}, std::vector<std::string>{}, ""));
  // The empty system text yields no system message. The images member depends on whether a list
  // was given, not on its length, hence "images":[] in the text.
  EXPECT_EQ(chat_request_json(request).dump(),
            R"({"model":"m","messages":[{"role":"user","content":"hello","images":[]}],"stream":true})");
}

TEST(LocalChatRequest, SentWithTheConnectLimitAndNoOverallLimit) {
  AnswerRouting routing;
  // The base ends in a slash on purpose: the expected address has a single slash before "api", so
  // the join has to trim it.
  routing.local_model_base = "http://127.0.0.1:9/";
  auto request = local_answer_http_request(question(), routing);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:9/api/chat");
  EXPECT_EQ(request.connect_timeout, std::chrono::milliseconds(15'000));
  // An overall limit would also count the time spent streaming the reply and could cut off a long
  // answer, so just the connecting phase is bounded.
  EXPECT_FALSE(request.total_timeout);
  EXPECT_TRUE(request.headers.empty());
  // This has to be an ASSERT: std::get on the next line throws if the variant holds another kind
  // of body.
  ASSERT_TRUE(std::holds_alternative<JsonBody>(request.body));
  // The expected text is built from an equal question through the same two functions, so this
  // checks that the HTTP request carries that JSON unchanged. What the JSON looks like is covered
  // by the test before.
  EXPECT_EQ(std::get<JsonBody>(request.body).text, chat_request_json(local_answer_request(question())).dump());
}

// The test question asks for one plain JSON reply, not a stream, and num_predict limits the local
// model to three tokens, enough to show that it answers.
TEST(ModelTestBody, SortedKeys) {
  EXPECT_EQ(model_test_body("llama3").dump(),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"llama3","options":{"num_predict":3},"stream":false})");
}

TEST(ManagedAnswer, SystemTextAndModel) {
  // Just the dots at the very end are removed: "block..." becomes "block", while the dot after
  // "brief" stays. The added note brings its own leading blank.
  EXPECT_EQ(managed_system_text("Be brief. Use no block..."),
            "Be brief. Use no block Keep responses short and conversational. Answer only what was asked.");
  // With no system text the note still starts with its blank, so the result is not trimmed.
  EXPECT_EQ(managed_system_text(""), " Keep responses short and conversational. Answer only what was asked.");
  // An empty result means that no model is named in the request. "llama3.2" gives that because it
  // has no slash.
  EXPECT_EQ(managed_answer_model("llama3.2"), "");
  // A slash alone is not enough: these two vision names contain one and still come back empty,
  // while "openai/gpt-4o" below passes through.
  EXPECT_EQ(managed_answer_model("meta/llama-3.2-11b-vision-preview"), "");
  EXPECT_EQ(managed_answer_model("meta/llama-3.2-11b-vision-instruct"), "");
  EXPECT_EQ(managed_answer_model("openai/gpt-4o"), "openai/gpt-4o");
}

// Each line is read on its own and gives a text piece, a stop mark, or neither. Lines that can't
// be used are skipped without stopping, so noise between events does no harm.
TEST(LineReaders, CompatibleDataLines) {
  struct Case {
    std::string line;
    std::string piece;
    bool stop;
  };
  // Content is taken from the first choice alone: in the row with "later" the first delta has just
  // a role, so the text in the second choice is ignored. Null, numeric and empty content all give
  // an empty piece, and a finish_reason does not stop the reading; [DONE] does.
  const Case cases[] = {
      {R"(data: {"choices":[{"delta":{"content":"Hi"}}]})", "Hi", false},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\r", "Hi", false},  // CR trimmed
      {R"(   data: {"choices":[{"delta":{"content":"x"}}]}  )", "x", false},
      {R"(data:{"choices":[{"delta":{"content":"Hi"}}]})", "", false},  // no blank after the colon
      {"data: [DONE]", "", true},
      {"data: [DONE]\r", "", true},
      {R"(data: {"choices":[]})", "", false},
      {R"(data: {"choices":[{"delta":{"role":"assistant"}},{"delta":{"content":"later"}}]})", "", false},
      {R"(data: {"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})", "", false},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", "", false},
      {R"(data: {"choices":[{"delta":{"content":5}}]})", "", false},
      {"data: {broken", "", false},
      {"data: 42", "", false},
      {": keep-alive", "", false},
      {"event: message", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto step = read_compatible_line(c.line);
    EXPECT_EQ(step.piece, c.piece) << c.line;
    EXPECT_EQ(step.stop, c.stop) << c.line;
  }
}

// The type inside the data decides here, without help from the "event:" line before it. A
// content_block_delta counts when its delta is a text_delta, so the partial JSON of a tool input
// does not leak into the answer.
TEST(LineReaders, AnthropicEvents) {
  struct Case {
    std::string line;
    std::string piece;
    bool stop;
  };
  const Case cases[] = {
      {R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", "Hi", false},
      {R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})", "", false},
      {R"(data: {"type":"message_stop"})", "", true},
      {R"(data: {"type":"message_start","message":{}})", "", false},
      {"event: content_block_delta", "", false},
      {R"(data:{"type":"message_stop"})", "", false},
      {"data: nope", "", false},
  };
  for (const auto& c : cases) {
    auto step = read_anthropic_line(c.line);
    EXPECT_EQ(step.piece, c.piece) << c.line;
    EXPECT_EQ(step.stop, c.stop) << c.line;
    // Unreadable data such as "nope" is skipped, not reported, as long as no error event announced
    // it. The AnthropicLines test further down covers the announced case.
    EXPECT_FALSE(step.error) << c.line;
  }
}

TEST(LineReaders, ErrorRecordsEndTheStreamWithTheirText) {
  struct Case {
    // Both readers share this signature, so one table can hold rows for either of them.
    std::function<LineStep(std::string_view)> read;
    std::string line;
    std::optional<std::string> error;
  };
  // The text is looked for in steps: a message inside the error object, then the error itself if
  // it is a string, then the object as JSON text, as in {"code":502}. Blank text or an empty
  // object falls back to the fixed sentence. A null "error" counts as no error for the compatible
  // reader, but not for a record whose type is "error".
  const Case cases[] = {
      {read_compatible_line, R"(data: {"error":{"message":"Overloaded","type":"server_error"}})", "Overloaded"},
      {read_compatible_line, R"(data: {"error":"busy","choices":[{"delta":{"content":"x"}}]})", "busy"},
      {read_compatible_line, R"(data: {"error":{"code":502}})", R"({"code":502})"},
      {read_compatible_line, R"(data: {"error":null,"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {read_anthropic_line, R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
      // A record that says nothing still fails, with a sentence of ours.
      {read_anthropic_line, R"(data: {"type":"error"})", "The reply was cut off. Try again."},
      {read_anthropic_line, R"(data: {"type":"error","error":null})", "The reply was cut off. Try again."},
      {read_compatible_line, R"(data: {"error":{"message":""}})", "The reply was cut off. Try again."},
      {read_compatible_line, R"(data: {"error":"  "})", "The reply was cut off. Try again."},
      {read_compatible_line, R"(data: {"error":{}})", "The reply was cut off. Try again."},
  };
  for (const auto& c : cases) {
    auto step = c.read(c.line);
    EXPECT_EQ(step.error, c.error) << c.line;
    // An error also sets stop, so a caller that checks just stop still leaves the loop. In the row
    // with "error":null neither is set and reading goes on.
    EXPECT_EQ(step.stop, c.error.has_value()) << c.line;
  }
}

// AnthropicLines remembers the event name from one line to the next, which the single-line reader
// can't do. After "event: error" the data line is a failure even if it is null, empty or not JSON.
TEST(LineReaders, AnthropicErrorEventFailsWhateverItsDataHolds) {
  struct Case {
    std::vector<std::string> lines;  // the last one is the data line looked at
    std::optional<std::string> error;
  };
  const std::string cut = "The reply was cut off. Try again.";
  // Unparsed text is used as the message itself, and a JSON string loses its quotes. "data:{}"
  // fails here although it has no blank after the colon, a form that the single-line reader skips.
  const Case cases[] = {
      {{"event: error", R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "Overloaded"},
      {{"event: error", "data: null"}, cut},
      {{"event: error", "data: not json"}, "not json"},
      {{"event: error", R"(data: "overloaded")"}, "overloaded"},
      {{"event: error", "data: "}, cut},
      {{"event: error", "data:{}"}, cut},
      {{"event: error", R"(data: {"message":"Busy"})"}, "Busy"},
      // Another event's data is read by its type; a blank line ends an event.
      {{"event: ping", R"(data: {"type":"ping"})"}, std::nullopt},
      {{"event: error", "", "data: null"}, std::nullopt},
      {{"event: error", "event: ping", "data: null"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    // A new reader for each case is needed, since a remembered "event: error" would otherwise
    // spill over into the next one.
    AnthropicLines lines;
    // The lines before the last must not fail by themselves: "event: error" just sets the state.
    // Writing i + 1 < size() also avoids the unsigned wrap that size() - 1 would give for an empty
    // list.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) EXPECT_FALSE(lines.read(c.lines[i]).error);
    const auto step = lines.read(c.lines.back());
    EXPECT_EQ(step.error, c.error);
    EXPECT_EQ(step.stop, c.error.has_value());
  }
}

// A line is either a valid chunk or rejected as a whole. The done flag and the message are
// independent, so the last chunk may still bring text.
TEST(LineReaders, LocalChatChunks) {
  struct Case {
    std::string line;
    bool valid;
    std::optional<std::string> content;
    bool done;
  };
  // Null members count as absent, but a wrong type rejects the line: "done":null is valid and
  // "done":"true" is not. A message needs string content, and a repeated key rejects the line
  // instead of letting the last value win.
  const Case cases[] = {
      {R"({"model":"m","message":{"role":"assistant","content":"Hi"},"done":false})", true, "Hi", false},
      {R"({"message":{"content":"last"},"done":true})", true, "last", true},
      {"  {\"message\":{\"content\":\"x\"}}\r", true, "x", false},
      {R"({"message":null})", true, std::nullopt, false},
      {R"({"done":null})", true, std::nullopt, false},
      {R"({"done":true,"total_duration":5})", true, std::nullopt, true},
      {R"({"error":"model crashed"})", true, std::nullopt, false},
      {R"({"done":"true"})", false, std::nullopt, false},
      {R"({"message":{"role":"assistant"}})", false, std::nullopt, false},
      {R"({"message":{"content":1}})", false, std::nullopt, false},
      {R"({"message":"text"})", false, std::nullopt, false},
      {R"({"done":false,"done":true})", false, std::nullopt, false},
      {"[1]", false, std::nullopt, false},
      {"", false, std::nullopt, false},
      {"   ", false, std::nullopt, false},
      {"{not json", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto chunk = read_chat_chunk(c.line);
    // This stops the test on a mismatch, so the skip below is reached just for lines that were
    // expected to be rejected.
    ASSERT_EQ(chunk.has_value(), c.valid) << c.line;
    if (!chunk) continue;
    // A chunk without a message and a message with empty text are different results, so the
    // content is wrapped in an optional before comparing.
    EXPECT_EQ(chunk->message ? std::optional(chunk->message->content) : std::nullopt, c.content) << c.line;
    EXPECT_EQ(chunk->done.value_or(false), c.done) << c.line;
  }
  // The error is kept as a JSON value, not as a string, so the expected side has to be JSON too.
  EXPECT_EQ(read_chat_chunk(R"({"error":"model crashed"})")->error, nlohmann::json("model crashed"));
  EXPECT_FALSE(read_chat_chunk(R"({"error":null,"done":true})")->error);
}

TEST(LocalChat, Addresses) {
  EXPECT_EQ(local_chat_url("http://localhost:11434/"), "http://localhost:11434/api/chat");
  // All three trailing slashes are trimmed before the path is added, not just one.
  EXPECT_EQ(local_tags_url("http://h:1///"), "http://h:1/api/tags");
  Endpoints endpoints;
  // Without an entry for "local_model" the default address applies; the set() call below replaces
  // it.
  EXPECT_EQ(local_model_base(endpoints), "http://localhost:11434");
  endpoints.set("local_model", "http://127.0.0.1:9");
  EXPECT_EQ(local_model_base(endpoints), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace nimbrel
