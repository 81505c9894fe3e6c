/*
 * Checks how a conversation and the settings become an HTTP request to the chosen provider, and
 * what comes back. The pure parts are tested first: the message converters, the model choice and
 * plan_agent_request, which combines them into a URL and a JSON body. send_agent_request then runs
 * against a stub server on loopback, where the body that arrives must equal the planned one. The
 * last test follows a reply the whole way, from split network reads through for_each_line to typed
 * chunks.
 */
#include "providers/agent_turn_request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "providers/agent_stream_chunks.h"
#include "providers/provider_errors.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::StubReply;
using testing::StubServer;

// Each provider gets a different key, so a request that picks the wrong one shows in its header.
// The Ollama address ends in two slashes on purpose: the planned URL must come out with a single
// one before "api".
AppConfig config_for(std::string provider, std::string default_model = "m", std::string vision_model = "") {
  AppConfig config;
  config.provider = std::move(provider);
  config.default_model = std::move(default_model);
  config.vision_model = std::move(vision_model);
  config.groq_api_key = "gk";
  config.openai_api_key = "ok";
  config.anthropic_api_key = "ak";
  config.ollama_base_url = "http://127.0.0.1:11434//";
  return config;
}

// All hosted providers share one base, so only the path tells them apart. Ollama is missing here
// because its address comes from the settings.
ProviderAddresses addresses_at(const std::string& base) {
  ProviderAddresses a;
  a.groq = base;
  a.openai = base;
  a.anthropic = base;
  a.service_api = base + "/api";
  return a;
}

// Both conversations start with a system message, so the user's message is at index 1 in
// OpenAI-style bodies, where the tests look for it.
const std::vector<json> kWithScreenshot = {
    {{"role", "system"}, {"content", "sys"}},
    {{"role", "user"}, {"content", "what is this?"}, {"images", {"QUJD"}}},
};
const std::vector<json> kTextOnly = {
    {{"role", "system"}, {"content", "sys"}},
    {{"role", "user"}, {"content", "hi"}},
};
const std::vector<json> kTools = {{{"type", "function"}, {"function", {{"name", "take_screenshot"}}}}};

// ---- message converters ----------------------------------------------------

TEST(BuildOpenAiMessages, ConvertsEachMessageByItsShape) {
  // The rules these rows fix: an `images` list, even an empty one, on a user message turns its
  // content into parts, with images before the text. An image entry that is not text gives a URL
  // without data. Assistant messages with tool calls and tool results ignore `images`. A missing
  // or non-text role becomes "user", missing content becomes null, and members such as `extra` and
  // `name` are dropped.
  const std::vector<json> in = {
      {{"role", "user"}, {"content", "look"}, {"images", {"QQ==", 5}}, {"extra", 1}},
      {{"role", "user"}, {"content", "none"}, {"images", json::array()}},
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {{{"id", "c"}}}}, {"images", {"x"}}},
      {{"role", "tool"}, {"content", "result"}, {"tool_call_id", "c"}, {"images", {"x"}}},
      {{"content", "no role"}, {"name", "dropped"}},
      {{"role", 3}},
  };
  const json expected = json::parse(R"([
    {"role":"user","content":[
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QQ=="}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,"}},
      {"type":"text","text":"look"}]},
    {"role":"user","content":[{"type":"text","text":"none"}]},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c"}]},
    {"role":"tool","content":"result","tool_call_id":"c"},
    {"role":"user","content":"no role"},
    {"role":"user","content":null}
  ])");
  EXPECT_EQ(build_openai_messages(in), expected);
}

TEST(BuildAnthropicMessages, CollectsSystemTextsAndMakesBlocks) {
  // System texts are gathered from anywhere in the conversation and joined by a blank line; the
  // one whose content is a list is skipped. The other messages keep their order, and even plain
  // text is wrapped in a block.
  const std::vector<json> in = {
      {{"role", "system"}, {"content", "one"}},
      {{"role", "system"}, {"content", {"not", "text"}}},
      {{"role", "user"}, {"content", "see"}, {"images", {"QUJD"}}},
      {{"role", "system"}, {"content", "two"}},
      {{"role", "assistant"}, {"content", "ok"}},
  };
  const auto out = build_anthropic_messages(in);
  EXPECT_EQ(out.system, "one\n\ntwo");
  EXPECT_EQ(out.messages, json::parse(R"([
    {"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
      {"type":"text","text":"see"}]},
    {"role":"assistant","content":[{"type":"text","text":"ok"}]}
  ])"));

  // Starting at the second message leaves out the system text, so `system` must be unset.
  EXPECT_FALSE(build_anthropic_messages(std::vector<json>(kTextOnly.begin() + 1, kTextOnly.end())).system);
  const std::vector<json> empty_system = {{{"role", "system"}, {"content", ""}}};
  // An empty system text is still present, as "", which keeps it distinct from having none.
  EXPECT_EQ(build_anthropic_messages(empty_system).system, "");
}

// ---- model choice ----------------------------------------------------------

TEST(ManagedModel, SendsOnlyIdentifiersWithASlash) {
  struct Case {
    bool images;
    const char* default_model;
    const char* vision_model;
    std::optional<std::string> expected;
  };
  // Without images only the default model counts, and it is refused if it has no slash or has
  // "vision" in its name, in any letter case. With images the vision model is tried first;
  // "novision" has no slash, so the default is used instead. If neither has a slash, no model is
  // sent.
  const Case cases[] = {
      {false, "llama3.2", "", std::nullopt},
      {false, "meta/llama-3", "", "meta/llama-3"},
      {false, "meta/Llama-3.2-11B-Vision-Instruct", "", std::nullopt},
      {false, "x/VISION-PREVIEW", "", std::nullopt},
      {false, "meta/llama-3", "v/vision", "meta/llama-3"},
      {true, "meta/llama-3", "v/vision", "v/vision"},
      {true, "meta/llama-3", "novision", "meta/llama-3"},
      {true, "meta/x-vision-instruct", "", "meta/x-vision-instruct"},
      {true, "llama3.2", "llava", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto config = config_for("managed", c.default_model, c.vision_model);
    // The conversation matters here only through whether it carries images.
    EXPECT_EQ(managed_model(c.images ? kWithScreenshot : kTextOnly, config), c.expected)
        << c.default_model << " / " << c.vision_model << " images " << c.images;
  }
}

// ---- request plans ---------------------------------------------------------

TEST(PlanAgentRequest, GroqWithoutVisionModelStripsImages) {
  // The base address ends in a slash, which must not be doubled in the URL. `true` forces a tool
  // call and becomes tool_choice "required". As the model cannot see images and no vision model is
  // set, the user's content stays a plain string.
  const auto plan = plan_agent_request(kWithScreenshot, kTools, true, config_for("groq", "llama-3.3-70b"),
                                       addresses_at("https://g.test/"));
  EXPECT_EQ(plan.url, "https://g.test/openai/v1/chat/completions");
  EXPECT_EQ(plan.body, json::parse(R"({
    "messages":[{"role":"system","content":"sys"},{"role":"user","content":"what is this?"}],
    "model":"llama-3.3-70b","stream":true,"tool_choice":"required","tools":[
      {"type":"function","function":{"name":"take_screenshot"}}]})"));
  EXPECT_EQ(plan.body.dump().find("images"), std::string::npos);
}

TEST(PlanAgentRequest, OpenAiVisionModelKeepsImagesAsParts) {
  // No vision model is set, yet the images stay, because gpt-4o itself is recognised as able to
  // see them.
  const auto plan = plan_agent_request(kWithScreenshot, {}, true, config_for("openai", "gpt-4o"),
                                       addresses_at("https://o.test"));
  EXPECT_EQ(plan.url, "https://o.test/v1/chat/completions");
  EXPECT_EQ(plan.body["model"], "gpt-4o");
  EXPECT_EQ(plan.body["messages"][1]["content"][0]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(plan.body["messages"][1]["content"][1], json({{"type", "text"}, {"text", "what is this?"}}));
  // An empty tool list sends neither tools nor a tool choice, even when forced.
  EXPECT_FALSE(plan.body.contains("tools"));
  EXPECT_FALSE(plan.body.contains("tool_choice"));
}

TEST(PlanAgentRequest, OpenAiPicksTheVisionModelForImages) {
  // The vision model replaces the default one because the conversation has an image. With `false`
  // the model is free to choose, so tool_choice is "auto".
  const auto plan = plan_agent_request(kWithScreenshot, kTools, false, config_for("openai", "gpt-4", "gpt-4o-mini"),
                                       addresses_at("https://o.test"));
  EXPECT_EQ(plan.body["model"], "gpt-4o-mini");
  EXPECT_EQ(plan.body["tool_choice"], "auto");
  EXPECT_TRUE(plan.body["messages"][1]["content"].is_array());
}

TEST(PlanAgentRequest, ManagedWithScreenshotCapsTokensAndDropsTools) {
  // With a screenshot the managed service gets a token cap and no tools, even though a tool call
  // is forced here. "llama3.2" has no slash, so the body names no model.
  const auto plan = plan_agent_request(kWithScreenshot, kTools, true, config_for("managed", "llama3.2"),
                                       addresses_at("https://s.test"));
  EXPECT_EQ(plan.url, "https://s.test/api/chat/completions");
  EXPECT_EQ(plan.body["max_tokens"], 1024);
  EXPECT_FALSE(plan.body.contains("tools"));
  EXPECT_FALSE(plan.body.contains("tool_choice"));
  EXPECT_FALSE(plan.body.contains("model"));
  EXPECT_TRUE(plan.body["messages"][1]["content"].is_array());

  // The text-only counterpart: no cap, and both the tools and the model are sent. The cap and the
  // missing tools thus depend on the image, not on the provider alone.
  const auto text = plan_agent_request(kTextOnly, kTools, false, config_for("managed", "meta/llama-3"),
                                       addresses_at("https://s.test"));
  EXPECT_FALSE(text.body.contains("max_tokens"));
  EXPECT_EQ(text.body["model"], "meta/llama-3");
  EXPECT_EQ(text.body["tool_choice"], "auto");
  EXPECT_EQ(text.body["tools"], json(kTools));
}

TEST(PlanAgentRequest, AnthropicAndOllamaBodies) {
  // The system text moves out of the messages into its own member. The body is compared as a
  // whole, so it also shows that the tools are not sent to this provider, forced or not.
  const auto anthropic = plan_agent_request(kWithScreenshot, kTools, true, config_for("anthropic", "claude-x"),
                                            addresses_at("https://a.test"));
  EXPECT_EQ(anthropic.url, "https://a.test/v1/messages");
  EXPECT_EQ(anthropic.body, json::parse(R"({"max_tokens":8192,"model":"claude-x","stream":true,"system":"sys",
    "messages":[{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}},
      {"type":"text","text":"what is this?"}]}]})"));

  // Provider names are matched by exact case, so "Groq" falls through to Ollama. The vision model
  // is chosen for the image, the messages go out unconverted with their `images` member, and the
  // tools are left out.
  const auto ollama = plan_agent_request(kWithScreenshot, kTools, true, config_for("Groq", "llama3.2", "llava"),
                                         addresses_at("https://unused.test"));
  EXPECT_EQ(ollama.provider, AgentProvider::ollama);
  EXPECT_EQ(ollama.url, "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(ollama.body, (json{{"messages", kWithScreenshot}, {"model", "llava"}, {"stream", true}}));
}

// ---- real requests on loopback -----------------------------------------------

AgentRequestDeps deps_at(const StubServer& stub, std::function<Result<std::string>()> credential = {}) {
  AgentRequestDeps deps;
  deps.addresses = addresses_at(stub.base_url());
  // Without a credential function of its own a test gets one that succeeds with "tok", the value
  // expected in the managed bearer header.
  deps.managed_credential = credential ? std::move(credential) : [] { return Result<std::string>("tok"); };
  return deps;
}

TEST(SendAgentRequest, SendsEachProvidersHeadersAndBody) {
  auto stub = StubServer::start(StubReply::full(200, {{"Content-Type", "text/event-stream"}}, "data: [DONE]\n"));
  struct Case {
    const char* provider;
    const char* path;
    const char* header;
    const char* value;
  };
  const Case cases[] = {
      {"groq", "/openai/v1/chat/completions", "authorization", "Bearer gk"},
      {"openai", "/v1/chat/completions", "authorization", "Bearer ok"},
      {"managed", "/api/chat/completions", "authorization", "Bearer tok"},
      {"anthropic", "/v1/messages", "x-api-key", "ak"},
  };
  for (const auto& c : cases) {
    const auto config = config_for(c.provider);
    auto stream = send_agent_request(kTextOnly, kTools, false, AgentClient{}, config, deps_at(*stub));
    ASSERT_TRUE(stream) << c.provider << ": " << stream.error();
    EXPECT_EQ(stream->status(), 200);
    // Requests are made one after another, so the last one recorded belongs to this case.
    const auto seen = stub->requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.header(c.header), c.value) << c.provider;
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // Planning again from the same input gives the expected body, so sending may neither add nor
    // change anything.
    const auto plan = plan_agent_request(kTextOnly, kTools, false, config, deps_at(*stub).addresses);
    EXPECT_EQ(seen.body, plan.body.dump()) << c.provider;
    if (std::string_view(c.provider) == "anthropic") {
      EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    } else {
      // The Anthropic key header must not leak into requests to other providers.
      EXPECT_FALSE(seen.header("x-api-key").has_value());
    }
  }
}

TEST(SendAgentRequest, FailureStatusesKeepTheRawBodyOrUseServiceSentences) {
  const std::string body = R"({"error":{"message":"Rate limit reached for model llama"}})";
  auto stub = StubServer::start(StubReply::full(429, {{"Content-Type", "application/json"}}, body));
  auto groq = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("groq"), deps_at(*stub));
  ASSERT_FALSE(groq);
  // Users' own providers show the status line and the untouched body, which helps them find the
  // cause. The managed service goes through service_error_message instead.
  EXPECT_EQ(groq.error(), "HTTP 429 Too Many Requests: " + body);

  auto managed = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("managed"), deps_at(*stub));
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), service_error_message(429, body));
}

TEST(SendAgentRequest, ConnectionFailuresAndCredentialFailures) {
  // This test relies on nothing listening on that loopback port, so connecting fails at once.
  ProviderAddresses nowhere = addresses_at("http://127.0.0.1:9");
  AgentRequestDeps deps{nowhere, [] { return Result<std::string>("tok"); }};
  auto groq = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("groq"), deps);
  ASSERT_FALSE(groq);
  EXPECT_EQ(groq.error(), "Connection error: error sending request for url (http://127.0.0.1:9/openai/v1/chat/completions)");

  auto managed = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("managed"), deps);
  ASSERT_FALSE(managed);
  // The same connection failure gives a fixed sentence for the managed service, without the
  // address that the other providers' text includes.
  EXPECT_EQ(managed.error(), kServiceUnreachableText);

  int asked = 0;
  deps.managed_credential = [&] {
    ++asked;
    return Result<std::string>(fail("Sign in to Nimbrel first."));
  };
  auto refused = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("managed"), deps);
  ASSERT_FALSE(refused);
  // The address is still unreachable, so getting this text and not the connection error shows that
  // the credential is asked for before connecting, and that its failure is passed on word for
  // word.
  EXPECT_EQ(refused.error(), "Sign in to Nimbrel first.");
  EXPECT_EQ(asked, 1);
  // Only the managed service asks for the credential.
  (void)send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("openai"), deps);
  // The request to OpenAI fails as well, but the count stays at 1: it never called the credential
  // function.
  EXPECT_EQ(asked, 1);
}

TEST(SendAgentRequest, StopsWhileWaitingForTheResponseHead) {
  auto stub = StubServer::start(StubReply::silent());
  std::stop_source stop;
  AgentClient client;
  client.stop = stop.get_token();
  // Waits until the stub has recorded the request, so the stop arrives while the client is waiting
  // for an answer and not before it has sent anything. The thread is declared last, so it is
  // joined before the stub and stop source it refers to are destroyed.
  std::jthread stopper([&] {
    while (stub->requests().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  auto stream = send_agent_request(kTextOnly, {}, false, client, config_for("openai"), deps_at(*stub));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), kCancelledText);
}

TEST(SendAgentRequest, StreamedLinesSurviveCharactersSplitBetweenReads) {
  // "é" is C3 A9; the first piece ends between its two bytes. The last piece
  // has no line feed and is dropped.
  const std::string line1 = "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3";
  // The second line feed makes an empty line, which must yield no chunk.
  const std::string line1_rest = "\xA9\"}}]}\n\n";
  // The pause between pieces makes it likely that they arrive as separate reads. The tool call's
  // line ends in CR LF, so the stray CR must not spoil its JSON.
  auto stub = StubServer::start(StubReply::streamed(
      200, {{"Content-Type", "text/event-stream"}},
      {line1, line1_rest,
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\"}]}}]}\r\n",
       "data: [DONE]\n", "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}"},
      std::chrono::milliseconds(20)));
  auto stream = send_agent_request(kTextOnly, {}, false, AgentClient{}, config_for("groq"), deps_at(*stub));
  ASSERT_TRUE(stream) << stream.error();
  std::vector<StreamChunk> chunks;
  auto read = for_each_line(*stream, [&](std::string_view line) {
    if (auto chunk = stream_chunk_from_line(line, "groq")) chunks.push_back(std::move(*chunk));
    // Returning true asks for the next line, so reading goes on past lines that give no chunk, and
    // past the done chunk too.
    return true;
  });
  ASSERT_TRUE(read) << read.error();
  // Five pieces give three chunks: the first two join into one text, then come the tool call and
  // the end marker, and the unfinished "lost" line is left out.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].message->content, "café");
  EXPECT_EQ((*chunks[1].message->tool_call_delta)["id"], "c");
  EXPECT_TRUE(chunks[2].is_done());
}

}  // namespace
}  // namespace nimbrel
