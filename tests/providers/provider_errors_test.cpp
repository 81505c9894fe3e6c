/*
 * Pins down how a status and a reply body become one sentence to show. A 429 is settled by its
 * status; otherwise the body's own message is used if it survives trimming and screening, and a
 * fixed sentence picked by status replaces it if not. Bodies come from error_object or are written
 * out by hand, and results are compared as whole strings.
 */
#include "providers/provider_errors.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbrel {
namespace {

// The code inside the body stays 500 whatever status a test passes, so a fallback that followed
// the body instead of the status argument would show.
std::string error_object(std::string_view message) {
  return nlohmann::json{{"error", {{"message", message}, {"code", 500}}}}.dump();
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char may hold, hence the step through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first body holds a message that would be fit to show, and the second is not JSON; both give
// the same sentence.
TEST(ServiceErrorMessage, RateLimitWinsWithoutReadingTheBody) {
  const std::string sentence = service_error_message(429, error_object("Slow down please."));
  EXPECT_EQ(sentence, "Too many requests (rate limit). Try again in a moment.");
  EXPECT_NE(sentence.find("rate limit"), std::string::npos);
  EXPECT_EQ(service_error_message(429, "<html>"), sentence);
}

// The body is owned because error_object returns a temporary. The expected text is only a view, so
// it must point at something that outlives the table, such as a literal.
struct MessageCase {
  std::uint16_t status;
  std::string body;
  std::string_view expected;
};

TEST(ServiceErrorMessage, CleanMessagesPassAndOthersFallBackByStatus) {
  const std::string_view unavailable = "The assistant is unavailable right now. Try again shortly.";
  const std::string_view bad_request = "The assistant could not handle that request. Try a new chat.";
  const std::string_view sign_in =
      "Nimbrel did not accept your sign-in. Open Settings and check your account.";
  // Trimming covers the Unicode spaces U+00A0 and U+3000 as well as ASCII ones. The fallback for
  // 400 and 413 is the bad request sentence, for 401 and 403 the sign-in one, and for the rest,
  // even 0 and 200, the unavailable one. The tag is cut only in lower case: [Model: x] stays in
  // the message, which is then screened out.
  const MessageCase cases[] = {
      // Passed on: cut before the first model tag, trimmed.
      {500, error_object("Daily quota reached. [model: x-large] [model: y]"), "Daily quota reached."},
      {502, error_object(" \n\u00a0Busy right now.\t"), "Busy right now."},
      {400, R"({"error":"Your message is too long."})", "Your message is too long."},
      {401, R"({"error":{"message":"Session expired."},"error_code":7})", "Session expired."},
      // Nothing usable: the fixed sentence of the status.
      {500, error_object("[model: foo]"), unavailable},
      {500, error_object("  \u3000[model:"), unavailable},
      {500, error_object(""), unavailable},
      {400, R"({"error":{"message":42}})", bad_request},
      {400, R"({"error":{"code":"bad"}})", bad_request},
      {400, R"({"message":"No error member."})", bad_request},
      {413, R"(["error","Too big."])", bad_request},
      {400, "<html><body>Bad Gateway</body></html>", bad_request},
      {400, "", bad_request},
      {401, "not json", sign_in},
      {403, "", sign_in},
      {404, "", unavailable},
      {0, "", unavailable},
      {200, R"({"error":null})", unavailable},
      // Screened: addresses, paths, markup, and a tag written differently.
      {500, error_object("See https://status.example for details."), unavailable},
      {500, error_object("Upstream a/b failed."), unavailable},
      {500, error_object("Bad input {x}."), unavailable},
      {500, error_object("Bad <b>input</b>."), unavailable},
      {400, error_object("Quota reached [Model: x]"), bad_request},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_error_message(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(ServiceErrorMessage, EveryScreeningWordInAnyCaseHidesTheMessage) {
  const std::string_view words[] = {
      "model",   "provider", "openrouter", "google",  "gemini",  "gemma", "anthropic", "claude",
      "openai",  "gpt",      "qwen",       "alibaba", "llama",   "mistral", "whisper", "groq",
      "netlify", "cloudflare", "http",     "/",       "{",       "<"};
  const std::string_view fallback = "The assistant could not handle that request. Try a new chat.";
  for (const auto word : words) {
    for (const std::string& form : {std::string(word), upper_ascii(word)}) {
      // The word is glued to its neighbours, as in "Sorry, thegptthing failed.", so a screen that
      // matched whole words only would let it through.
      const std::string message = "Sorry, the" + form + "thing failed.";
      EXPECT_EQ(service_error_message(400, error_object(message)), fallback) << message;
      EXPECT_EQ(service_error_message(400, nlohmann::json{{"error", message}}.dump()), fallback)
          << message;
    }
  }
}

TEST(ServiceErrorMessage, LongMessagesAreCutTo240Characters) {
  EXPECT_EQ(service_error_message(500, error_object(std::string(300, 'a'))), std::string(240, 'a'));
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so the 600 bytes must shrink to 480. A
  // limit counted in bytes would stop after 120 characters.
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  std::string expected;
  for (int i = 0; i < 240; ++i) expected += "\u00e9";
  EXPECT_EQ(service_error_message(500, error_object(accented)), expected);
  // Exactly at the limit nothing is cut, and no mark is added.
  const std::string exact(240, 'b');
  EXPECT_EQ(service_error_message(500, error_object(exact)), exact);
}

}  // namespace
}  // namespace nimbrel
