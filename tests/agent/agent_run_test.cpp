// Whole agent runs against a scripted provider on loopback: the requests the
// run sends, the events it shows, the calls it hands to the tool step, and the
// history entry every run ends with.
#include "agent/agent_run.h"

#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/user_texts.h"
#include "providers/agent_turn_request.h"
#include "run_bench.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;
using testing::native_call;
using testing::ollama_text;
using testing::RunEvents;
using testing::sse;
using testing::StubReply;
using testing::text_reply;
using Provider = testing::ScriptedModel;

// Queues replies on a loopback provider, points a Harness at it and lets run_agent work through
// them to its end. Requests and streams go through the real sending code, while tool calls stop at
// the harness, which records them and answers from a function the test can replace. The tests then
// compare request bodies, event names in order, recorded calls and history entries. They go from
// plain answers and calls through limits, text mode and screenshots to broken streams and steps
// that throw. Whether a failed run leaves a history entry depends on how it failed, so each test
// checks that for itself.
StubReply failure(std::uint16_t status, std::string body) {
  return StubReply::full(status, {{"Content-Type", "application/json"}}, std::move(body));
}

// Set up in two stages: the constructor wires everything to the provider, then a test changes
// query, deps or tool_answer before it calls run(). The callbacks capture `this`, so the object
// must not be moved or copied. The anthropic and groq addresses are not set here; tests that reach
// those providers set them.
struct Harness : RunEvents {
  explicit Harness(const Provider& provider, std::string provider_name = "openai") {
    query.prompt = "What is here?";
    query.config.provider = std::move(provider_name);
    query.config.default_model = "gpt-test";
    query.config.ollama_base_url = provider.base_url();
    query.config.openai_api_key = "sk-test";
    query.config.allowed_tool_categories = default_allowed_tool_categories();
    request_deps.addresses.openai = provider.base_url();
    request_deps.addresses.service_api = provider.base_url() + "/api";
    // A fixed credential lets the managed provider be used without an account service.
    request_deps.managed_credential = [] { return Result<std::string>("tok"); };
    deps.emit = [this](std::string_view event, const json& payload) { record(event, payload); };
    deps.send = [this](std::span<const json> messages, std::span<const json> tools, bool require_tool) {
      return send_agent_request(messages, tools, require_tool, AgentClient{}, query.config, request_deps);
    };
    deps.call_tool = [this](const ToolCall& call, const PermissionContext& context,
                            std::vector<AuditEntry>& records) -> CallOutcome {
      // Recorded before the answer is known, so `calls` also holds calls that are then refused.
      // Only an answered call adds an audit record, and those records become the tool calls of the
      // history entry.
      calls.push_back(call);
      contexts.push_back(context);
      auto answer = tool_answer(call);
      if (!answer) return std::unexpected(CallRefused{});
      records.push_back(AuditEntry{call.name, call.args, "ok", 1, "auto"});
      return *answer;
    };
    deps.add_history = [this](SessionEntry entry, std::uint64_t max) {
      history.push_back(std::move(entry));
      history_max = max;
    };
    deps.now_text = [] { return std::string("2026-12-14T10:00:00Z"); };
    // Bounds the wait on a silent connection, so a stuck stream ends the run instead of hanging
    // the test.
    deps.idle_limit = std::chrono::seconds(5);
  }

  void run() { run_agent(query, deps); }

  AgentQuery query;
  AgentRequestDeps request_deps;
  AgentRunDeps deps;
  // Returning nullopt makes the harness refuse the call; a string is handed back as the tool's
  // outcome.
  std::function<std::optional<std::string>(const ToolCall&)> tool_answer = [](const ToolCall&) {
    return std::optional<std::string>(R"({"ok":true})");
  };
  std::vector<ToolCall> calls;
  std::vector<PermissionContext> contexts;
  std::vector<SessionEntry> history;
  std::uint64_t history_max = 0;
};

// Dumped as JSON so that it works whether the content is a string, a list or absent, which gives
// null. Quotes and line breaks come out escaped, so search it only for plain phrases.
std::string last_content(const json& body) { return body["messages"].back().value("content", json()).dump(); }

TEST(AgentRun, AnAnswerWithoutACallEndsTheRun) {
  Provider provider({text_reply({"It is ", "a chart."})});
  Harness h(provider);
  // Longer than the preview on purpose: of these 100 characters the history entry keeps the first
  // 80.
  h.query.selected_text = std::string(100, 'x');
  h.query.config.history_max_entries = 7;
  h.run();

  EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-chunk", "ai-chunk", "ai-done"}));
  EXPECT_EQ(h.payloads("agent-status")[0], (json{{"mode", "agent"}, {"model", "gpt-test"}}));
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // A native run forces a call in its first iteration.
  EXPECT_EQ(bodies[0]["tool_choice"], "required");
  EXPECT_FALSE(bodies[0]["tools"].empty());
  ASSERT_EQ(h.history.size(), 1u);
  const SessionEntry& entry = h.history[0];
  // The two chunks are shown separately but stored as one joined answer.
  EXPECT_EQ(entry.response, "It is a chart.");
  EXPECT_EQ(entry.query, "What is here?");
  EXPECT_EQ(entry.content_type, "unknown");
  EXPECT_EQ(entry.context_preview, std::string(80, 'x'));
  EXPECT_EQ(entry.id.size(), 36u);
  EXPECT_EQ(entry.timestamp, "2026-12-14T10:00:00Z");
  EXPECT_EQ(h.history_max, 7u);
}

TEST(AgentRun, ANativeCallRunsAndItsOutcomeGoesBackToTheModel) {
  Provider provider({native_call("call_1", "read_file", R"({"path":"/tmp/notes.txt"})"), text_reply({"Done."})});
  Harness h(provider);
  // The tool step sees the prompt trimmed and without the end marker, as "read my notes". The
  // history entry keeps the prompt exactly as it was given.
  h.query.prompt = "  read my notes [END SPEECH]";
  h.tool_answer = [](const ToolCall&) { return std::optional<std::string>(R"({"content":"milk"})"); };
  h.run();

  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].name, "read_file");
  EXPECT_EQ(h.calls[0].args, (json{{"path", "/tmp/notes.txt"}}));
  EXPECT_EQ(h.contexts[0].request_text, "read my notes");
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The call is forced only in the first request; from the second on the model may answer in text
  // instead.
  EXPECT_EQ(bodies[1]["tool_choice"], "auto");
  const json& messages = bodies[1]["messages"];
  // The assistant's record of the call must come directly before the tool message, and both carry
  // the id call_1, which ties the outcome to its call.
  const json& record = messages[messages.size() - 2];
  EXPECT_EQ(record["role"], "assistant");
  EXPECT_EQ(record["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(record["tool_calls"][0]["function"]["arguments"], R"({"path":"/tmp/notes.txt"})");
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_EQ(messages.back()["tool_call_id"], "call_1");
  ASSERT_EQ(h.history.size(), 1u);
  EXPECT_EQ(h.history[0].response, "Done.");
  EXPECT_EQ(h.history[0].query, "  read my notes [END SPEECH]");
  ASSERT_EQ(h.history[0].tool_calls.size(), 1u);
  EXPECT_EQ(h.history[0].tool_calls[0].tool, "read_file");
}

TEST(AgentRun, ARepeatedCallIsRefusedWithoutRunning) {
  // Same arguments in another member order: the call that ran is not run
  // again; other arguments make another call.
  Provider provider({native_call("a", "open_url", R"({"url":"https://x.test","b":1})"),
                     native_call("b", "open_url", R"({"b":1,"url":"https://x.test"})"),
                     native_call("c", "open_url", R"({"b":2,"url":"https://x.test"})"), text_reply({"ok"})});
  Harness h(provider);
  h.run();
  // Calls a and c ran, b did not. The json type keeps object members sorted by key, so a and b
  // parse to equal arguments although their text differs, while c has another value for b.
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[1].args["b"], 2);
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const json& third = bodies[2]["messages"];
  // The model still gets an outcome for the refused call, under its own id, so the conversation
  // stays complete.
  EXPECT_EQ(third.back()["content"], "'open_url' was already called. Action is complete. Give the user a brief confirmation.");
  EXPECT_EQ(third[third.size() - 2]["tool_calls"][0]["id"], "b");
  EXPECT_EQ(h.history[0].tool_calls.size(), 2u);
}

TEST(AgentRun, TheIterationLimit) {
  {
    Provider provider({text_reply({"never"})});
    Harness h(provider);
    // With a limit of 0 the loop is never entered: no request goes out, yet the run shows the
    // error, ends with ai-done and leaves an entry with an empty response.
    h.query.config.max_tool_iterations = 0;
    h.run();
    EXPECT_TRUE(provider.bodies().empty());
    EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-error", "ai-done"}));
    EXPECT_EQ(h.payloads("ai-error")[0], "Max tool iterations reached");
    EXPECT_EQ(h.history.at(0).response, "");
  }
  {
    // With a limit of 3, iterations 2 and 3 are the last ones; a call in the
    // third still runs, then the run ends.
    Provider provider({native_call("1", "list_dir", R"({"path":"/a"})"), native_call("2", "list_dir", R"({"path":"/b"})"),
                       native_call("3", "list_dir", R"({"path":"/c"})"), text_reply({"never"})});
    Harness h(provider);
    h.query.config.max_tool_iterations = 3;
    h.tool_answer = [](const ToolCall&) { return std::optional<std::string>(R"({"entries":[]})"); };
    h.run();
    EXPECT_EQ(h.calls.size(), 3u);
    const auto bodies = provider.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // bodies[1] carries the outcome of the first call, without the note. bodies[2] carries the
    // outcome of the second, and there the model is told to stop calling. It calls once more, that
    // call runs, and the fourth reply is never requested.
    EXPECT_EQ(last_content(bodies[1]).find("This was the last tool call"), std::string::npos);
    EXPECT_NE(last_content(bodies[2]).find("This was the last tool call"), std::string::npos);
    EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{"Max tool iterations reached"});
    EXPECT_EQ(h.names().back(), "ai-done");
  }
}

// The provider stays openai, so the replies are still event streams; only the way tools are
// offered changes. The 400 is not shown as an error. The same question is sent again without
// tools, and the system message explains the tagged form instead.
TEST(AgentRun, ARefusalOfToolsSwitchesToTextModeForGood) {
  Provider provider({failure(400, R"({"error":{"message":"This model does not support tools"}})"),
                     StubReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                                         {sse({{"content", R"(<tool_call>{"tool":"get_cursor_position","args":{}}</tool_call>)"}}),
                                          "data: [DONE]\n\n"}),
                     text_reply({"At 3, 4."})});
  Harness h(provider);
  h.run();
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0].contains("tools"));
  // Starts at 1 to cover both the repeated request and the one after the call, so the run must not
  // go back to native tools in a later iteration.
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_FALSE(bodies[i].contains("tools")) << i;
    EXPECT_FALSE(bodies[i].contains("tool_choice")) << i;
    EXPECT_NE(bodies[i]["messages"][0]["content"].get<std::string>().find("<tool_call>"), std::string::npos);
  }
  // The tagged call is recorded in the tagged form, its outcome as a user message.
  const json& messages = bodies[2]["messages"];
  EXPECT_EQ(messages[messages.size() - 2]["content"], "[Called tool: get_cursor_position with args: {}]");
  EXPECT_EQ(messages.back()["role"], "user");
  EXPECT_EQ(h.history.at(0).response, "At 3, 4.");
}

TEST(AgentRun, ARateLimitedRequestIsSentOnceMoreAfterThreeSeconds) {
  const std::string limited = R"({"error":{"message":"Rate limit reached"}})";
  for (bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails);
    Provider provider({failure(429, limited), second_fails ? failure(429, limited) : text_reply({"fine"})});
    Harness h(provider);
    ManualClock clock;
    h.deps.clock = &clock;
    // With a limit of 1, two requests can go out only if the retry is not counted.
    h.query.config.max_tool_iterations = 1;  // the retry is no iteration
    // The run sleeps on the manual clock, so it needs a thread of its own while the test moves the
    // time.
    std::thread run([&] { h.run(); });
    // Once the run sleeps, the first 429 has been handled and the retry has not been sent, which
    // makes the count of 1 below exact. Advancing the clock before this point would leave the run
    // asleep.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(provider.bodies().size(), 1u);
    clock.advance(std::chrono::seconds(3));
    run.join();
    EXPECT_EQ(provider.bodies().size(), 2u);
    if (second_fails) {
      ASSERT_EQ(h.payloads("ai-error").size(), 1u);
      // A second 429 is not retried. The text is the rate limit notice followed by the status and
      // the provider's body, unchanged.
      EXPECT_EQ(h.payloads("ai-error")[0], "Rate limit \u2014 please wait a moment: HTTP 429 Too Many Requests: " + limited);
    } else {
      EXPECT_TRUE(h.payloads("ai-error").empty());
      EXPECT_EQ(h.history.at(0).response, "fine");
    }
  }
}

TEST(AgentRun, OtherRequestFailuresEndTheRunWithTheirText) {
  Provider provider({failure(500, "boom")});
  Harness h(provider);
  h.run();
  ASSERT_EQ(h.payloads("ai-error").size(), 1u);
  EXPECT_EQ(h.payloads("ai-error")[0], "HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(h.names().back(), "ai-done");
  // A request refused with an error status still leaves an entry, unlike a stream that fails
  // before anything was done.
  EXPECT_EQ(h.history.size(), 1u);
}

// Provider names are matched with their case, so "Groq" is not the native "groq". The run uses the
// tagged form and the ollama address, which is why the replies are built with ollama_text.
TEST(AgentRun, TextModeProvidersSendNoToolsAndReadTaggedCalls) {
  Provider provider({ollama_text(R"(One moment. <tool_call>{"tool":"list_dir","args":{"path":"/x"}}</tool_call>)"),
                     ollama_text("Two files.")});
  Harness h(provider, "Groq");  // differs from a native provider only in case
  h.query.screenshot_b64 = "aGVsbG8=";
  h.run();
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_FALSE(body.contains("tools"));
    // The screenshot is set, but in text mode it must not travel as an image in either request.
    for (const auto& message : body["messages"]) EXPECT_FALSE(message.contains("images"));
  }
  ASSERT_EQ(h.calls.size(), 1u);
  // The preamble is the text in front of the tagged call, without the space that separated them.
  // It was already shown as a chunk, so one event tells the window to clear it.
  EXPECT_EQ(h.calls[0].preamble, "One moment.");
  EXPECT_EQ(h.payloads("agent-clear-preamble").size(), 1u);
  const json& messages = bodies[1]["messages"];
  // The preamble goes back to the model together with the call, on a line of its own, so the model
  // sees its whole reply.
  EXPECT_EQ(messages[messages.size() - 2]["content"], "One moment.\n[Called tool: list_dir with args: {\"path\":\"/x\"}]");
  // The screen context went with the first request only.
  EXPECT_NE(bodies[0]["messages"].back()["content"].get<std::string>().find("[SCREEN CONTEXT]"), std::string::npos);
  EXPECT_EQ(messages[1]["content"].get<std::string>().find("[SCREEN CONTEXT]"), std::string::npos);
}

TEST(AgentRun, TheManagedServiceDescribesTheScreenshotFirst) {
  // The first reply answers the description request, the second the user's question. The order
  // matters, because both go to the same server.
  Provider provider({text_reply({"A spreadsheet ", "with totals."}), text_reply({"The total is 12."})});
  Harness h(provider, "managed");
  h.query.screenshot_b64 = "aGVsbG8=";
  h.run();
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The pre-pass: images, no tools, nothing shown.
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_NE(bodies[0].dump().find("aGVsbG8="), std::string::npos);
  // The first iteration: tools offered, the choice left to the model.
  EXPECT_EQ(bodies[1]["tool_choice"], "auto");
  // The image itself is sent once only; the following request carries its description as text.
  EXPECT_EQ(bodies[1].dump().find("aGVsbG8="), std::string::npos);
  const std::string user = bodies[1]["messages"].back()["content"];
  EXPECT_NE(user.find("[VISUAL CONTEXT \u2014 screenshot analyzed before this query]:\nA spreadsheet with totals.\n"),
            std::string::npos);
  // The description's two chunks must not appear as part of the answer, so only the second reply
  // is shown.
  EXPECT_EQ(h.payloads("ai-chunk"), std::vector<json>{"The total is 12."});
  // The configured model name "gpt-test" is not shown for the managed provider.
  EXPECT_EQ(h.payloads("agent-status")[0]["model"], "");
}

// The head and `pieces`, then nothing more: the connection stays open.
StubReply silent_after(std::vector<std::string> pieces) {
  StubReply reply = StubReply::streamed(200, {{"Content-Type", "text/event-stream"}}, std::move(pieces));
  reply.steps.pop_back();  // the close
  reply.then_silent();
  return reply;
}

// A description that goes silent must not cost the user the answer. After the idle limit the run
// drops it, including text that had already arrived, and asks the question without the visual
// block or the image.
TEST(AgentRun, ASilentScreenDescriptionEndsAfterTheIdleLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string description;  // empty: no visual context block
  };
  const Case cases[] = {
      {"headers and then nothing", {}, ""},
      // Silence fails the description as it fails a reply: what arrived is not used.
      {"a description cut by silence", {sse({{"content", "A spreadsheet"}})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider provider({silent_after(c.pieces), text_reply({"The total is 12."})});
    Harness h(provider, "managed");
    h.query.screenshot_b64 = "aGVsbG8=";
    // Short, because each case has to sit through it in real time.
    h.deps.idle_limit = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    h.run();
    // Shows that the run did wait for the limit and did not give up on the description as soon as
    // it went quiet.
    EXPECT_GE(std::chrono::steady_clock::now() - started, h.deps.idle_limit);

    const auto bodies = provider.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1].dump().find("aGVsbG8="), std::string::npos);
    const std::string user = bodies[1]["messages"].back()["content"];
    if (c.description.empty()) {
      EXPECT_EQ(user.find("[VISUAL CONTEXT"), std::string::npos);
    } else {
      EXPECT_NE(user.find("screenshot analyzed before this query]:\n" + c.description + "\n"), std::string::npos);
    }
    EXPECT_EQ(h.payloads("ai-chunk"), std::vector<json>{"The total is 12."});
    EXPECT_EQ(h.names().back(), "ai-done");
    EXPECT_EQ(h.history.size(), 1u);
  }
}

// The arguments arrive in two pieces, {"path": and "/tmp/notes.txt"}, and neither is valid JSON
// alone. Only the first has the id and the name; the shared index 0 joins them. The second comes
// in the same record as the finish reason, so the reader must take its piece before it closes the
// call.
TEST(AgentRun, TheLastArgumentsPieceThatComesWithTheFinishReasonIsKept) {
  json first{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":"}}}};
  json last{{"index", 0}, {"function", {{"arguments", "\"/tmp/notes.txt\"}"}}}};
  Provider provider({StubReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                                         {sse({{"tool_calls", json::array({first})}}),
                                          sse({{"tool_calls", json::array({last})}}, "tool_calls"),
                                          "data: [DONE]\n\n"}),
                     text_reply({"Milk."})});
  Harness h(provider);
  h.run();
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].name, "read_file");
  EXPECT_EQ(h.calls[0].args, (json{{"path", "/tmp/notes.txt"}}));
  EXPECT_EQ(h.history.at(0).response, "Milk.");
}

// The status is 200 and text has already been shown when the provider reports an error inside the
// stream. That must end the run as a failure, with no history entry, since nothing was completed.
TEST(AgentRun, AnErrorInsideTheStreamEndsTheRunWithAiError) {
  struct Case {
    std::string provider;
    std::string record;
    std::string text;
  };
  // Three providers show the message they sent. The managed service replaces it with a general
  // text, so the name of the model behind it does not reach the user.
  const Case cases[] = {
      {"openai", "data: {\"error\":{\"message\":\"Overloaded\"}}\n\n", "Overloaded"},
      {"managed", "data: {\"error\":{\"message\":\"Upstream gemini-2.5 failed\"}}\n\n",
       "The assistant is unavailable right now. Try again shortly."},
      {"anthropic", "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n\n",
       "Overloaded"},
      {"ollama", "{\"error\":\"model runner has unexpectedly stopped\"}\n", "model runner has unexpectedly stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The same word in each provider's own stream format; openai and managed share one.
    const std::string text_piece =
        c.provider == "anthropic"
            ? "data: " + json{{"type", "content_block_delta"}, {"delta", {{"text", "Looking"}}}}.dump() + "\n\n"
        : c.provider == "ollama" ? json{{"message", {{"content", "Looking"}}}, {"done", false}}.dump() + "\n"
                                 : sse({{"content", "Looking"}});
    // The text piece is repeated after the error. Exactly one ai-chunk is expected, so whatever
    // follows the error must be ignored.
    Provider provider({StubReply::streamed(200, {}, {text_piece, c.record, text_piece})});
    Harness h(provider, c.provider);
    h.request_deps.addresses.anthropic = provider.base_url();
    h.run();
    EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-chunk", "ai-error", "ai-done"}));
    EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{c.text});
    EXPECT_EQ(provider.bodies().size(), 1u);
    EXPECT_TRUE(h.history.empty());
  }
}

TEST(AgentRun, AnthropicErrorEventsOfEveryShapeFailTheRun) {
  // The data of an error event is the failure whatever it holds, as on the
  // answer road: never "ai-done" with the text so far as the answer.
  const std::string cut(kReplyCutOffText);
  struct Case {
    std::string data;
    std::string text;
  };
  // Where the data holds a message, it is shown: a JSON string without its quotes, and text that
  // is not JSON as it stands. Where there is none (null, no error member, or a null one), the text
  // for a cut-off reply takes its place.
  const Case cases[] = {
      {"null", cut},
      {R"("Overloaded, try later")", "Overloaded, try later"},
      {"upstream connect error", "upstream connect error"},
      {R"({"type":"error"})", cut},
      {R"({"type":"error","error":null})", cut},
  };
  const std::string looking =
      "data: " + json{{"type", "content_block_delta"}, {"delta", {{"text", "Looking"}}}}.dump() + "\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A regular message_stop follows the error. It must not turn the failed reply into a finished
    // one.
    Provider provider({StubReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                                           {looking, "event: error\ndata: " + c.data + "\n\n",
                                            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"})});
    Harness h(provider, "anthropic");
    h.request_deps.addresses.anthropic = provider.base_url();
    h.run();
    EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-chunk", "ai-error", "ai-done"}));
    EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{c.text});
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(h.history.empty());
  }
}

// A successful status does not prove that the provider answered. If the body holds no record of
// the expected stream format, the reply is reported as unreadable, for a web page and for an empty
// body alike, and the request is not sent again.
TEST(AgentRun, AReplyWithoutARecordOfTheStreamEndsTheRunWithAnError) {
  // Status 200 with a captive portal's page or with nothing at all.
  const std::string page = "<!DOCTYPE html>\n<html><body><h1>Sign in to the network</h1></body></html>\n";
  for (const char* name : {"openai", "groq", "managed", "anthropic", "ollama"}) {
    for (const std::string& body : {page, std::string()}) {
      SCOPED_TRACE(std::string(name) + (body.empty() ? ": empty" : ": page"));
      Provider provider({StubReply::full(200, {{"Content-Type", "text/html"}}, body)});
      Harness h(provider, name);
      h.request_deps.addresses.anthropic = provider.base_url();
      h.request_deps.addresses.groq = provider.base_url();
      h.run();
      EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-error", "ai-done"}));
      EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{std::string(kReplyUnreadableText)});
      EXPECT_TRUE(h.history.empty());
      EXPECT_EQ(provider.bodies().size(), 1u);
    }
  }
}

// Compare with a stream that fails in the first reply, which leaves no entry. Here a tool has
// already acted, so the history must show it even though the response stays empty.
TEST(AgentRun, AFailedReplyAfterACallKeepsTheEntryOfWhatWasDone) {
  // The call ran; the next reply breaks off: the entry keeps the call, and
  // the broken text is no answer.
  Provider provider({native_call("call_1", "read_file", R"({"path":"/tmp/a"})"),
                     StubReply::chunked(200, {{"Content-Type", "text/event-stream"}}, {sse({{"content", "The fi"}})},
                                        false)});
  Harness h(provider);
  h.run();
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{std::string(kReplyCutOffText)});
  EXPECT_EQ(h.names().back(), "ai-done");
  ASSERT_EQ(h.history.size(), 1u);
  EXPECT_EQ(h.history[0].response, "");
  EXPECT_EQ(h.history[0].tool_calls.size(), 1u);
}

TEST(AgentRun, ACallCutShortInItsArgumentsEndsTheRunWithoutRunningIt) {
  // The body ends inside click_at's arguments: no tool step, no second
  // request, and the run ends as a failed reply does.
  json half{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "click_at"}, {"arguments", "{\"x\": 640, \"y\""}}}};
  Provider provider({StubReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                                         {sse({{"content", "Clicking."}}), sse({{"tool_calls", json::array({half})}})}),
                     text_reply({"never"})});
  Harness h(provider);
  h.run();
  EXPECT_TRUE(h.calls.empty());
  // The text before the call was complete and stays shown; only the call is given up.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-chunk", "ai-error", "ai-done"}));
  EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{std::string(kReplyCutOffText)});
  EXPECT_EQ(provider.bodies().size(), 1u);
  // Nothing was answered or done: no entry.
  EXPECT_TRUE(h.history.empty());
}

TEST(AgentRun, AStepThatThrowsEndsTheRunWithAiErrorAndNoHistory) {
  // Three kinds of throw: a standard exception, a failed allocation and a plain int. The int does
  // not derive from std::exception, so a handler for that type alone would let it escape from the
  // run.
  const std::function<void()> throws[] = {[] { throw std::runtime_error("broken"); },
                                          [] { throw std::bad_alloc(); }, [] { throw 7; }};
  for (const auto& fail_step : throws) {
    Provider provider({native_call("call_1", "read_file", R"({"path":"/tmp/a"})"), text_reply({"never"})});
    Harness h(provider);
    h.tool_answer = [&](const ToolCall&) -> std::optional<std::string> {
      fail_step();
      // Not reached, since fail_step throws each time; the lambda needs it for its return type.
      return std::nullopt;
    };
    h.run();
    EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-error", "ai-done"}));
    // The same fixed text for all three, so the exception's own message "broken" is not shown to
    // the user.
    EXPECT_EQ(h.payloads("ai-error"), std::vector<json>{std::string(kRunStoppedText)});
    EXPECT_TRUE(h.history.empty());
  }
  // A failure of the request itself ends the same way.
  Provider provider({text_reply({"never"})});
  Harness h(provider);
  // Throws before a request goes out, so this covers the run's own step and not only the tool's.
  // The result must be the same events and no history entry.
  h.deps.send = [](std::span<const json>, std::span<const json>, bool) -> Result<HttpStream> {
    throw std::length_error("too long");
  };
  h.run();
  EXPECT_EQ(h.names(), (std::vector<std::string>{"agent-status", "ai-error", "ai-done"}));
  EXPECT_TRUE(h.history.empty());
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The first native request usually demands a call. With no tools to choose from, both fields must
// be left out together, so the model can simply answer.
TEST(AgentRun, ANativeRunWithNoEnabledCategoriesOffersNoTools) {
  Provider provider({text_reply({"Hi"})});
  Harness h(provider);
  h.query.config.allowed_tool_categories.clear();
  h.run();
  const auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("tools"));
  EXPECT_FALSE(bodies[0].contains("tool_choice"));
}

}  // namespace
}  // namespace nimbrel
