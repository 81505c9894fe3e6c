// Which provider, model, images and texts a question reaches, recorded by a
// loopback stub that answers every road with a finished stream.
#include <gtest/gtest.h>

#include "answer_support.h"
#include "providers/answer_stream.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::Recording;
using testing::StubReply;
using testing::StubRequest;
using testing::StubServer;
using Images = std::optional<std::vector<std::string>>;

// Answers like the provider the path belongs to, with one piece "ok".
StubReply answer_for(const StubRequest& request) {
  // The whole target is compared, so "/api/chat/completions" of the managed provider does not
  // match here and falls through to the SSE answer at the end.
  if (request.target == "/api/chat") return StubReply::full(200, {}, testing::ndjson_piece("ok", true));
  if (request.target == "/v1/messages") return StubReply::full(200, {}, testing::anthropic_piece("ok"));
  return StubReply::full(200, {}, testing::sse_piece("ok") + "data: [DONE]\n");
}

// The recorder lives in here because the sink handed to stream_answer writes into it. The struct
// is therefore created on the heap before the call and does not move afterwards.
struct Sent {
  Result<void> result;
  std::vector<StubRequest> requests;
  Recording rec;
};

// Runs one question against a new stub and returns what was sent and what was relayed. Tests vary
// just the provider, vision model, history, images and token; everything else is fixed below.
std::unique_ptr<Sent> ask(const std::string& provider, const std::string& vision, std::vector<json> history,
                          Images images, std::function<Result<std::string>()> token = nullptr) {
  auto stub = StubServer::start(answer_for);
  AppConfig settings;
  settings.provider = provider;
  settings.vision_model = vision;
  settings.ollama_base_url = "http://127.0.0.1:1";  // never used by the answer road
  settings.groq_api_key = "gk";
  AnswerRouting routing;
  // All remote addresses lead to the same stub, so a request on the wrong road is still recorded
  // and shows up as a wrong target.
  routing.addresses.groq = stub->base_url();
  routing.addresses.openai = stub->base_url();
  routing.addresses.anthropic = stub->base_url();
  routing.addresses.service_api = stub->url("/api");
  routing.local_model_base = stub->base_url();
  // An empty std::function tests as false, so callers that pass no token source get one that
  // yields "tok".
  routing.access_token = token ? token : [] { return Result<std::string>("tok"); };
  AnswerQuestion q;
  q.prompt = "Q";
  q.model = "llama3.2";
  q.conversation = std::move(history);
  q.system = "S.";
  q.images = std::move(images);
  auto out = std::make_unique<Sent>();
  out->result = stream_answer(out->rec.sink(), std::move(q), settings, routing);
  // The requests are copied out while the stub still exists; it is destroyed when this function
  // returns.
  out->requests = stub->requests();
  return out;
}

const Images kShot = std::vector<std::string>{"SHOT"};
const std::string kNote(kScreenNote);

// Provider names are matched exactly, including case. Anything else, such as "", "Managed" or
// "OpenAI", goes to the local model and raises no error.
TEST(AnswerRouting, ProviderValuesPickTheRoad) {
  struct Case {
    std::string provider;
    std::string target;
  };
  const Case cases[] = {{"groq", "/openai/v1/chat/completions"}, {"openai", "/v1/chat/completions"},
                        {"anthropic", "/v1/messages"},          {"managed", "/api/chat/completions"},
                        {"ollama", "/api/chat"},                 {"", "/api/chat"},
                        {"Managed", "/api/chat"},                {"OpenAI", "/api/chat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto sent = ask(c.provider, "", {}, std::nullopt);
    ASSERT_TRUE(sent->result) << sent->result.error();
    // One question makes exactly one request, and the check also guards the [0] on the next line.
    ASSERT_EQ(sent->requests.size(), 1u);
    EXPECT_EQ(sent->requests[0].target, c.target);
    EXPECT_EQ(sent->rec.chunks(), std::vector<std::string>{"ok"});
  }
  auto sent = ask("groq", "", {}, std::nullopt);
  EXPECT_EQ(sent->requests[0].header("authorization"), "Bearer gk");
}

// The screen note follows the images actually sent, not the images given: all three cases pass a
// screenshot, but just the first question with a vision model gets the note. A follow-up still
// switches to "llava" and sends neither.
TEST(AnswerRouting, LocalModelScreenNoteAndImages) {
  struct Case {
    std::string name;
    std::string vision;
    std::vector<json> history;
    std::string model;
    bool note;
    bool images;
  };
  const std::vector<json> one_turn = {json{{"role", "user"}, {"content", "before"}}};
  const Case cases[] = {
      {"no vision model drops the screenshot", "", {}, "llama3.2", false, false},
      {"vision model takes the screenshot", "llava", {}, "llava", true, true},
      {"follow-up keeps the vision model only", "llava", one_turn, "llava", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = ask("ollama", c.vision, c.history, kShot);
    ASSERT_TRUE(sent->result) << sent->result.error();
    auto body = json::parse(sent->requests.at(0).body);
    EXPECT_EQ(body["model"], c.model);
    const json& user = body["messages"].back();
    // The note goes directly in front of the prompt, within the same user message, so "Q" becomes
    // the note followed by "Q".
    EXPECT_EQ(user["content"], c.note ? kNote + "Q" : "Q");
    EXPECT_EQ(user.contains("images"), c.images);
    if (c.images) {
      EXPECT_EQ(user["images"], json::array({"SHOT"}));
    }
    for (const auto& m : body["messages"]) {
      // Comparing addresses singles out the last message. This works because "user" is a reference
      // into the same array and not a copy.
      if (&m != &user) {
        EXPECT_FALSE(m.contains("images"));
      }
    }
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "S."}}));
  }
}

TEST(AnswerRouting, RemoteProvidersGetNoScreenNote) {
  for (const std::string provider : {"groq", "openai", "anthropic", "managed"}) {
    SCOPED_TRACE(provider);
    auto sent = ask(provider, "llava", {}, kShot);
    ASSERT_TRUE(sent->result) << sent->result.error();
    EXPECT_EQ(sent->requests.at(0).body.find("SCREEN CONTEXT"), std::string::npos);
    // Finding the image data proves that the screenshot did go out, so the missing note above
    // can't be explained by dropped images. For "groq", "openai" and "anthropic" that depends on
    // the vision model being set.
    EXPECT_NE(sent->requests.at(0).body.find("SHOT"), std::string::npos);
  }
}

TEST(AnswerRouting, ManagedModelTokenAndImages) {
  // Images reach the service even without a vision model; a plain model name is not sent.
  auto sent = ask("managed", "", {}, kShot);
  ASSERT_TRUE(sent->result) << sent->result.error();
  auto body = json::parse(sent->requests.at(0).body);
  // The question names "llama3.2", which has no slash, so the member is left out and not sent
  // empty.
  EXPECT_FALSE(body.contains("model"));
  // The system text "S." loses its final dot before the note is added.
  EXPECT_EQ(body["messages"][0]["content"], "S Keep responses short and conversational. Answer only what was asked.");
  // Message 0 is the system text and message 1 the question, whose image part comes before its
  // text part.
  EXPECT_EQ(body["messages"][1]["content"][0]["image_url"]["url"], "data:image/jpeg;base64,SHOT");
  EXPECT_EQ(sent->requests[0].header("authorization"), "Bearer tok");

  // No token: "ai-error" and the same failure, nothing requested, no history.
  sent = ask("managed", "", {}, std::nullopt, [] { return Result<std::string>(fail("Sign in to Nimbrel first.")); });
  ASSERT_FALSE(sent->result);
  EXPECT_EQ(sent->result.error(), "Sign in to Nimbrel first.");
  EXPECT_EQ(sent->rec.endings(), std::vector<std::string>{"ai-error:Sign in to Nimbrel first."});
  // The token is fetched before anything is sent, so a failure there leaves the stub without a
  // request.
  EXPECT_TRUE(sent->requests.empty());
  EXPECT_TRUE(sent->rec.history.empty());
}

}  // namespace
}  // namespace nimbrel
