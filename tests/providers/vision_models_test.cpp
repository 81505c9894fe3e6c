/*
 * Checks which provider and model name pairs count as able to take images, and how that answer
 * shapes a request. A table drives provider_accepts_images, then a few names go straight to the
 * per-provider helpers. The later tests cover filtering a model list, choosing between the default
 * and the vision model for a conversation, and removing images from messages. All of it works on
 * names and in-memory JSON, so no provider is contacted.
 */
#include "providers/vision_models.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;

// One row of the rule table. The views point at string literals, which live for the whole program,
// so a row owns nothing; text built at run time would have to outlive the table.
struct RuleCase {
  std::string_view provider;
  std::string_view model;
  bool accepts;
};

// Rows that differ by little mark the edges of a rule: for openai, o1 and o1-preview pass but
// o1-mini does not, and gpt-4-turbo-2024-04-09 passes while gpt-4-0613 does not. When a rule
// changes, add the nearest accepted and rejected names together.
TEST(VisionModels, ProviderRulesDecideFromTheName) {
  const RuleCase cases[] = {
      // Letter case never matters.
      {"ollama", "LLaVA:13b", true},
      {"groq", "Llama3.2-Vision", true},
      {"openai", "GPT-4o", true},
      {"managed", "GPT-4O", true},
      // Local Ollama: family names, not vision builds.
      {"ollama", "llama3.1:8b", false},
      {"ollama", "llama3.2:3b", true},
      {"ollama", "gemma3:4b", true},
      {"ollama", "qwen2.5vl:7b", true},
      {"ollama", "qwen2.5:7b", false},
      {"ollama", "minicpm-v", true},
      {"ollama", "moondream", true},
      {"ollama", "phi-3-vision", true},
      {"", "mistral", false},
      {"Groq", "mistral", false},  // provider names are matched whole and case-sensitively
      // OpenAI.
      {"openai", "gpt-4o-mini", true},
      {"openai", "chatgpt-4o-latest", true},
      {"openai", "gpt-4-turbo-2024-04-09", true},
      {"openai", "gpt-4-vision-preview", true},
      {"openai", "o1", true},
      {"openai", "O1", true},
      {"openai", "o1-preview", true},
      {"openai", "o1-2024-12-17", true},
      {"openai", "o3-mini", true},
      {"openai", "o4-mini", true},
      {"openai", "gpt-4", false},
      {"openai", "gpt-4-0613", false},
      {"openai", "gpt-3.5-turbo", false},
      {"openai", "o1-mini", false},
      {"openai", "ft:gpt-4o", false},
      // Groq.
      {"groq", "meta-llama/llama-4-scout-17b", true},
      {"groq", "llama-3.2-90b-text-preview", true},
      {"groq", "some-vision-model", true},
      {"groq", "llama-3.1-8b-instant", false},
      {"groq", "llama3.2", true},
      // Managed service.
      {"managed", "openai/gpt-4o", true},
      {"managed", "google/gemini-2.0-flash", true},
      {"managed", "meta-llama/llama-3.3-70b", false},
      {"managed", "anthropic/claude-sonnet-4", true},
      {"managed", "devlin", true},  // any "vl" passes
      {"managed", "mistral-large-latest", true},
      {"managed", "mistral-small", false},
      // Anthropic: every name.
      {"anthropic", "claude-2.1", true},
      {"anthropic", "", true},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // provider and model tell which row failed.
    EXPECT_EQ(provider_accepts_images(c.provider, c.model), c.accepts)
        << c.provider << " " << c.model;
  }
  // These helpers take no provider, so each call pins one name rule without the dispatch on the
  // provider name.
  EXPECT_TRUE(is_groq_vision_model("LLAVA-v1.5"));
  EXPECT_TRUE(is_ollama_vision_model("BakLLaVA"));
  EXPECT_TRUE(is_openai_vision_model("GPT-4O-2024-08-06"));
  EXPECT_TRUE(is_vision_model_name("Qwen2.5-VL-72B"));
  // Full Unicode lower-casing: the Kelvin sign becomes "k"; the dotted capital I
  // becomes "i" plus a combining dot, so it does not spell "vision".
  EXPECT_TRUE(is_ollama_vision_model("BA\u212ALLAVA"));
  // The lowered text is v, i, U+0307, s, i, o, n. The combining dot stands between the first i and
  // the s, so a search for the plain letters finds nothing.
  EXPECT_FALSE(is_vision_model_name("V\u0130SION"));
}

// The same five names go through three providers: openai drops gpt-3.5-turbo and gpt-4 and leaves
// the other three in input order, anthropic returns the list unchanged, and groq leaves it empty.
TEST(VisionModels, ListsKeepAcceptedNamesInOrder) {
  const std::vector<std::string> models = {"gpt-4o", "gpt-3.5-turbo", "o1", "gpt-4", "o3-mini"};
  EXPECT_EQ(vision_models_only("openai", models),
            (std::vector<std::string>{"gpt-4o", "o1", "o3-mini"}));
  EXPECT_EQ(vision_models_only("anthropic", models), models);
  EXPECT_TRUE(vision_models_only("groq", models).empty());
  EXPECT_EQ(vision_models_only("ollama", {"llava:7b", "llama3.1", "gemma3"}),
            (std::vector<std::string>{"llava:7b", "gemma3"}));
}

// Stands in for real settings. The type is local to this test, so pick_request_model has to work
// with a type it cannot name, through members spelled exactly like these.
struct Settings {
  std::string provider;
  std::string default_model;
  // May be empty, in which case default_model is used even for a conversation with images.
  std::string vision_model;
};

TEST(VisionModels, PickRequestModel) {
  // One message with a non-empty images array is enough; the system message before it has no such
  // member.
  const std::vector<json> with_images = {
      json{{"role", "system"}, {"content", "s"}},
      json{{"role", "user"}, {"content", "q"}, {"images", {"AAAA"}}},
  };
  // None of these counts as carrying images: an empty array, a bare string and a null under the
  // key, then two messages that are not objects. The last two also require the scan to check a
  // message's type before looking up a member.
  const std::vector<json> without_images = {
      json{{"role", "user"}, {"content", "q"}, {"images", json::array()}},
      json{{"role", "user"}, {"content", "q"}, {"images", "AAAA"}},
      json{{"role", "user"}, {"content", "q"}, {"images", nullptr}},
      json::array({"not", "an", "object"}),
      json("text"),
  };
  const Settings groq{"groq", "text-model", "eye-model"};
  const Settings managed{"managed", "text-model", "eye-model"};
  // Same shape as the groq settings but with an empty vision_model, to reach the fallback.
  const Settings no_vision{"openai", "text-model", ""};
  EXPECT_EQ(pick_request_model(with_images, groq), "eye-model");
  EXPECT_EQ(pick_request_model(without_images, groq), "text-model");
  EXPECT_EQ(pick_request_model({}, groq), "text-model");
  // The managed provider keeps the default model although images are present and a vision model is
  // set.
  EXPECT_EQ(pick_request_model(with_images, managed), "text-model");
  EXPECT_EQ(pick_request_model(with_images, no_vision), "text-model");
  const Settings ollama{"ollama", "a", "b"};
  EXPECT_EQ(pick_request_model(with_images, ollama), "b");
  // The answer is the settings' own text, not a copy.
  EXPECT_EQ(&pick_request_model(with_images, groq), &groq.vision_model);
}

// Covers an images member of three kinds (array, null, string) and messages that have none. The
// member goes whatever its value is, so the object holding only images becomes an empty object,
// not a missing entry, and positions in the conversation stay the same.
TEST(VisionModels, StripImagesRemovesOnlyTheImagesMember) {
  const std::vector<json> conversation = {
      json{{"role", "user"}, {"content", "q"}, {"images", {"AAAA", "BBBB"}}},
      json{{"role", "assistant"}, {"content", "a"}},
      json{{"role", "user"}, {"content", "q2"}, {"images", nullptr}},
      json{{"images", "odd"}},
      json(42),
      json::array({json{{"images", {"x"}}}}),
  };
  // Kept so that the test can show afterwards that strip_images left its input alone.
  const std::vector<json> original = conversation;
  const auto stripped = strip_images(conversation);
  // The number 42 and the outer array come back as they were. The images key inside that array
  // survives because only members of a message that is itself an object are removed, with no
  // descent into nested values.
  EXPECT_EQ(stripped, (std::vector<json>{
                          json{{"role", "user"}, {"content", "q"}},
                          json{{"role", "assistant"}, {"content", "a"}},
                          json{{"role", "user"}, {"content", "q2"}},
                          json::object(),
                          json(42),
                          json::array({json{{"images", {"x"}}}}),
                      }));
  EXPECT_EQ(conversation, original);
  const std::vector<json> plain = {json{{"role", "user"}, {"content", "hi"}}};
  EXPECT_EQ(strip_images(plain), plain);
}

}  // namespace
}  // namespace nimbrel
