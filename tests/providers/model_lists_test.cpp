// Model lists against a loopback stub server standing in for the vendors,
// the managed service and a local Ollama server.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "providers/model_lists.h"
#include "providers/provider_errors.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using testing::StubReply;
using testing::StubServer;
using Names = std::vector<std::string>;

// Each vendor gets a prefix of its own, so a request sent to the wrong vendor's address shows up
// in its target, as in /groq/openai/v1/models.
ProviderAddresses addresses_of(const StubServer& stub) {
  ProviderAddresses a;
  a.groq = stub.base_url() + "/groq";
  a.openai = stub.base_url() + "/openai";
  a.anthropic = stub.base_url() + "/anthropic";
  a.service_api = stub.url("/api");
  return a;
}

// Wraps the ids in the list shape the vendors share, in the given order. The members besides id
// are there to be ignored by the reader.
std::string models_body(const Names& ids) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "x"}});
  return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

TEST(ModelLists, AnthropicIsBuiltInAndAsksNobody) {
  const Names expected = {"claude-opus-4-5",          "claude-sonnet-4-5",          "claude-haiku-4-5",
                          "claude-3-5-sonnet-20241022", "claude-3-5-haiku-20241022", "claude-3-opus-20240229",
                          "claude-3-sonnet-20240229",   "claude-3-haiku-20240307"};
  // Both the vendor address and the base address point at a port where no server is expected, so a
  // call that did send a request would come back as an error instead of this list.
  ProviderAddresses nowhere;
  nowhere.anthropic = "http://127.0.0.1:1";
  auto names = fetch_model_list("anthropic", "key", "http://127.0.0.1:1", nowhere);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, expected);
}

// Pins down both what is dropped and the order of the rest, since the two vendors differ in each.
TEST(ModelLists, VendorListsFilterAndSortByteWise) {
  struct Case {
    std::string provider;
    Names ids;
    std::string path;
    Names expected;
  };
  // OpenAI's seven ids shrink to four: dall-e-3, whisper-1 and GPT-5 are dropped, the last showing
  // that case counts. The rest run in descending byte order, o3 first. Groq's ids are all kept,
  // duplicates included, in ascending order. Capitals sort before small letters, and the accented
  // name comes after zeta because its first byte, C3, is greater than that of z, 7A.
  const Case cases[] = {
      {"openai", {"gpt-4o", "o1-mini", "o3", "dall-e-3", "chatgpt-4o-latest", "whisper-1", "GPT-5"},
       "/openai/v1/models", {"o3", "o1-mini", "gpt-4o", "chatgpt-4o-latest"}},
      {"groq", {"llama3-8b", "Mixtral", "gemma", "gemma"}, "/groq/openai/v1/models",
       {"Mixtral", "gemma", "gemma", "llama3-8b"}},
      {"groq", {"\xC3\xA9t\xC3\xA9", "zeta"}, "/groq/openai/v1/models", {"zeta", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto stub = StubServer::start(StubReply::full(200, {{"Content-Type", "application/json"}}, models_body(c.ids)));
    // The base address is ignored by the vendors.
    auto names = fetch_model_list(c.provider, "sk-1", "http://127.0.0.1:1", addresses_of(*stub));
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, c.expected);
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.path);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");
  }
}

TEST(ModelLists, VendorFailures) {
  struct Case {
    StubReply reply;
    std::string error;
  };
  // On a refusal the text is error.message when there is one, otherwise the body as received, even
  // when that is empty or JSON of another shape. On a 200, a missing data member, a model without
  // an id and a repeated data member all count as decode errors.
  const Case cases[] = {
      {StubReply::full(401, {}, R"({"error":{"message":"Invalid API Key","code":"invalid_api_key"}})"),
       "Invalid API Key"},
      {StubReply::full(503, {}, "upstream down"), "upstream down"},
      {StubReply::full(500, {}, ""), ""},
      {StubReply::full(403, {}, R"({"error":"text"})"), R"({"error":"text"})"},
      {StubReply::full(200, {}, "{}"), std::string(kDecodeErrorText)},
      {StubReply::full(200, {}, R"({"data":[{"name":"x"}]})"), std::string(kDecodeErrorText)},
      {StubReply::full(200, {}, R"({"data":[],"data":[]})"), std::string(kDecodeErrorText)},
      {StubReply::full(200, {}, models_body({"a"})).cut_after(60), std::string(kDecodeErrorText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto stub = StubServer::start(c.reply);
    auto names = fetch_model_list("groq", "", "", addresses_of(*stub));
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), c.error);
  }
  // An empty key still asks, with "Bearer " alone.
  auto stub = StubServer::start(StubReply::full(200, {}, R"([[{"id":"b"},["a"]]])"));  // array forms
  auto names = fetch_model_list("groq", "", "", addresses_of(*stub));
  ASSERT_TRUE(names) << names.error();
  // The outer array stands for the reply object, its first element being data, and ["a"] stands
  // for a model whose first field is the id. So b and a are read, then sorted.
  EXPECT_EQ(*names, (Names{"a", "b"}));
  const auto seen = stub->requests();
  auto auth = seen.at(0).header("authorization");
  ASSERT_TRUE(auth);
  // Only the start is compared, so the check holds whether or not the space after the word
  // survives the transfer.
  EXPECT_TRUE(auth->starts_with("Bearer"));
}

TEST(ModelLists, ManagedService) {
  struct Case {
    StubReply reply;
    Result<Names> expected;
  };
  // Ids are sorted upward and duplicates stay. Unlike the vendors, this road reports an unreadable
  // 200 with a fixed sentence rather than the decode text. The 401 row takes its expected text
  // from service_error_message, so it follows that function's wording.
  const Case cases[] = {
      {StubReply::full(200, {}, models_body({"z/m", "a/m", "a/m"})), Names{"a/m", "a/m", "z/m"}},
      {StubReply::full(200, {}, "{}"), fail("The reply was cut off. Try again.")},
      {StubReply::full(200, {}, models_body({"a"})).cut_after(70), fail("The reply was cut off. Try again.")},
      {StubReply::full(429, {}, ""), fail(std::string(kRateLimitedSentence))},
      {StubReply::full(401, {}, "{}"), fail(service_error_message(401, "{}"))},
  };
  for (const auto& c : cases) {
    auto stub = StubServer::start(c.reply);
    auto names = fetch_model_list("managed", "tok", "http://127.0.0.1:1", addresses_of(*stub));
    EXPECT_EQ(names, c.expected);
    // The count of one holds for the 429 row too, so a refused request is not sent again.
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].target, "/api/models");
    EXPECT_EQ(stub->requests()[0].header("authorization"), "Bearer tok");
  }
  // No credential: nothing is sent.
  auto stub = StubServer::start(StubReply::full(200, {}, models_body({"a"})));
  auto names = fetch_model_list("managed", "", "", addresses_of(*stub));
  ASSERT_FALSE(names);
  EXPECT_TRUE(stub->requests().empty());
  // Nobody listening.
  ProviderAddresses nowhere = addresses_of(*stub);
  stub.reset();  // closes the listening socket
  // The addresses were copied before the stub went away, so this call has a credential and a
  // well-formed address but no listener behind it.
  names = fetch_model_list("managed", "tok", "", nowhere);
  EXPECT_EQ(names, Result<Names>(fail("Could not reach Nimbrel's server. Check your connection.")));
}

// Names that are not an exact match for another provider end up at the local server: the empty
// string does, and so does Groq with a capital letter.
TEST(ModelLists, LocalServerTags) {
  struct Case {
    std::string provider;
    StubReply reply;
    Result<Names> expected;
  };
  const std::string tags = R"({"models":[{"name":"qwen2.5:7b","size":1},{"name":"llava:13b","digest":"x"},{"name":"a"}]})";
  // The server's own order is kept here, where the vendor and managed lists are sorted: a comes
  // last, not first.
  const Names in_order = {"qwen2.5:7b", "llava:13b", "a"};
  // The body alone decides: a 500 with a good list succeeds, while text after the closing brace
  // makes the whole reply undecodable.
  const Case cases[] = {
      {"ollama", StubReply::full(200, {}, tags), in_order},
      {"", StubReply::full(200, {}, tags), in_order},
      {"Groq", StubReply::full(200, {}, tags), in_order},
      {"ollama", StubReply::full(500, {}, tags), in_order},  // the status is not examined
      {"ollama", StubReply::full(404, {}, "404 page not found"), fail(std::string(kDecodeErrorText))},
      {"ollama", StubReply::full(200, {}, tags + " x"), fail(std::string(kDecodeErrorText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto stub = StubServer::start(c.reply);
    // Both trailing slashes have to be removed for the target to be /api/tags. A key is passed as
    // well, and the check for a missing authorization header shows that it is not sent on.
    auto names = fetch_model_list(c.provider, "key", stub->base_url() + "//", addresses_of(*stub));
    EXPECT_EQ(names, c.expected);
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].target, "/api/tags");
    EXPECT_FALSE(stub->requests()[0].header("authorization"));
  }
  auto stub = StubServer::start(StubReply::full(200, {}, tags));
  const std::string base = stub->base_url();
  stub.reset();  // closes the listening socket
  // With default addresses the base argument alone picks the server. The failure is the client's
  // own text with the full URL, not a fixed sentence as for the managed service.
  auto names = fetch_model_list("ollama", "", base, ProviderAddresses{});
  EXPECT_EQ(names, Result<Names>(fail(send_error_text(base + "/api/tags"))));
}

}  // namespace
}  // namespace nimbrel
