// The model command bodies against loopback stubs.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "providers/model_commands.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::StubReply;
using testing::StubServer;

// Vendors get the stub's root and the managed service gets /api, so the target of a request tells
// which road was taken. The lambdas hold copies, so the result may outlive the arguments. The
// credential can itself be a failure, which managed_credential then returns as it is.
ModelCommandDeps deps_for(const StubServer& stub, bool signed_in, Result<std::string> credential = "tok") {
  ModelCommandDeps deps;
  deps.addresses.groq = stub.base_url();
  deps.addresses.openai = stub.base_url();
  deps.addresses.service_api = stub.url("/api");
  deps.is_signed_in = [signed_in] { return signed_in; };
  deps.managed_credential = [credential] { return credential; };
  return deps;
}

TEST(ModelCommands, ListModelsFollowsTheSettings) {
  auto stub = StubServer::start([](const testing::StubRequest& r) {
    if (r.target == "/api/tags") return StubReply::full(200, {}, R"({"models":[{"name":"llava"},{"name":"phi"}]})");
    if (r.target == "/openai/v1/models") return StubReply::full(401, {}, R"({"error":{"message":"no key"}})");
    // The ids arrive as b/x, a/y while the managed row expects a/y, b/x, so this reply also checks
    // the sorting.
    return StubReply::full(200, {}, R"({"data":[{"id":"b/x"},{"id":"a/y"}]})");
  });
  struct Case {
    std::string name;
    std::string agent;
    std::string provider;
    bool signed_in;
    Result<std::string> credential;
    Result<Answer> answer;
    std::string target;  // empty: nothing asked
  };
  // The first row is signed out and on the managed provider yet succeeds with an empty list, so
  // the agent is looked at before the provider. The signed-out row holds a usable credential and
  // still fails, so sign-in is decided before the credential.
  const Case cases[] = {
      {"coding agent answers", "claude", "managed", false, "tok", Answer::array(), ""},
      {"managed signed out", "builtin", "managed", false, "tok", fail("Sign in to Nimbrel first."), ""},
      {"managed credential fails", "builtin", "managed", true, fail("Could not reach the sign-in service. Check your connection."),
       fail("Could not reach the sign-in service. Check your connection."), ""},
      {"managed", "builtin", "managed", true, "tok", Answer{"a/y", "b/x"}, "/api/models"},
      {"groq with no key asks anyway", "builtin", "groq", false, "tok", fail("no key"), "/openai/v1/models"},
      {"local server at the settings' address", "builtin", "ollama", false, "tok", Answer{"llava", "phi"}, "/api/tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One stub serves all rows and keeps its earlier requests, so each row is measured against the
    // count before it.
    const auto before = stub->requests().size();
    AppConfig config;
    config.agent = c.agent;
    config.provider = c.provider;
    // The added slash must not reach the request: the local row expects /api/tags, not //api/tags.
    config.ollama_base_url = stub->base_url() + "/";
    EXPECT_EQ(list_models(config, deps_for(*stub, c.signed_in, c.credential)), c.answer);
    const auto seen = stub->requests();
    if (c.target.empty()) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().target, c.target);
    }
  }
}

TEST(ModelCommands, ProviderListsAndVisionFilter) {
  auto stub = StubServer::start(
      StubReply::full(200, {}, R"({"models":[{"name":"qwen2.5:7b"},{"name":"llava:13b"},{"name":"gemma3:4b"}]})"));
  const ProviderAddresses none;
  EXPECT_EQ(list_provider_models("ollama", "", stub->base_url(), none),
            Result<Answer>(Answer{"qwen2.5:7b", "llava:13b", "gemma3:4b"}));
  // The filter keeps the server's order and only drops names: of the three, qwen2.5:7b goes and
  // the other two stay as they were.
  EXPECT_EQ(list_provider_vision_models("ollama", "", stub->base_url(), none),
            Result<Answer>(Answer{"llava:13b", "gemma3:4b"}));
  // No address is given at all, so the eight names can only come from the built-in list, which
  // passes the filter whole.
  auto all = list_provider_vision_models("anthropic", "", "", none);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u);

  auto plain = StubServer::start(StubReply::full(200, {}, R"({"models":[{"name":"qwen2.5:7b"}]})"));
  // A list with no vision model is a success holding an empty array, which callers can tell apart
  // from the decode failure below.
  EXPECT_EQ(list_provider_vision_models("ollama", "", plain->base_url(), none), Result<Answer>(Answer::array()));
  auto broken = StubServer::start(StubReply::full(404, {}, "nope"));
  EXPECT_EQ(list_provider_vision_models("ollama", "", broken->base_url(), none),
            Result<Answer>(fail(std::string(kDecodeErrorText))));
}

TEST(ModelCommands, TestModelAsksTheFixedLocalServer) {
  struct Case {
    std::string name;
    StubReply reply;
    Result<void> expected;
  };
  // A 200 is enough for success, even with a body that is broken JSON. Otherwise an error member
  // that is a string becomes the message, and failing that the raw body does, as with the object
  // in the last row.
  const Case cases[] = {
      {"ready", StubReply::full(200, {}, R"({"message":{"content":"Hi"}})"), {}},
      {"ready whatever the body", StubReply::streamed(200, {}, {"{\"broken"}), {}},
      {"missing model", StubReply::full(404, {}, R"({"error":"model \"x\" not found, try pulling it first"})"),
       fail(R"(model "x" not found, try pulling it first)")},
      {"plain refusal", StubReply::full(500, {}, "boom"), fail("boom")},
      {"error not a text", StubReply::full(500, {}, R"({"error":{"m":1}})"), fail(R"({"error":{"m":1}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = StubServer::start(c.reply);
    EXPECT_EQ(test_model("x", stub->base_url()), c.expected);
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/chat");
    // Both sides are parsed first, so member order and spacing do not matter. The options limit
    // the reply to three tokens, and stream false asks for one whole reply.
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"messages":[{"content":"Hi","role":"user"}],"model":"x",
                                                  "options":{"num_predict":3},"stream":false})"));
  }
  auto stub = StubServer::start(StubReply::full(200, {}, ""));
  // Copied while the stub still exists, because the address is needed after the reset for both the
  // call and the expected text.
  const std::string base = stub->base_url();
  stub.reset();  // closes the listening socket
  auto result = test_model("x", base);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot connect to Ollama: " + send_error_text(base + "/api/chat"));
}

}  // namespace
}  // namespace nimbrel
