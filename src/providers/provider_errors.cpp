/*
 * Turns error replies into text for the user. service_error_message extracts the service's
 * message, screens it through clean_message and falls back to a sentence chosen by status.
 * stream_error_text only extracts and does no screening, so text from the managed service has to
 * go through service_stream_error_message afterwards.
 */
#include "providers/provider_errors.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/user_texts.h"

namespace nimbrel {
namespace {

// Words that mark a message as leaking vendor, model or transport details.
constexpr std::array<std::string_view, 22> kScreeningWords = {
    "model",   "provider", "openrouter", "google",  "gemini",     "gemma", "anthropic", "claude",
    "openai",  "gpt",      "qwen",       "alibaba", "llama",      "mistral", "whisper", "groq",
    "netlify", "cloudflare", "http",     "/",       "{",          "<"};

// The tag itself contains the screened word "model", so it must be cut off before screening: "Busy
// now. [model:x]" gives "Busy now."
constexpr std::string_view kModelTag = "[model:";
constexpr std::size_t kMaxMessageChars = 240;

std::string fixed_sentence(std::uint16_t status) {
  switch (status) {
    case 429: return std::string(kRateLimitedSentence);
    case 400:
    case 413: return std::string(kBadRequestSentence);
    case 401:
    case 403: return std::string(kSignInRefusedSentence);
    default: return std::string(kUnavailableSentence);
  }
}

// The "message" of the "error" object, or "error" itself when it is a string.
const std::string* service_message(const nlohmann::json& reply) {
  // A body that failed to parse arrives as a discarded value, which is not an object, and leaves
  // here.
  if (!reply.is_object()) return nullptr;
  const auto error = reply.find("error");
  if (error == reply.end()) return nullptr;
  if (error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      // The pointer leads into `reply` and is valid only while that JSON value lives unchanged.
      return message->get_ptr<const std::string*>();
    }
  }
  return error->is_string() ? error->get_ptr<const std::string*>() : nullptr;
}

// Matches substrings of the lower-cased message, so the screening words must be lower-case, and
// "and/or" is refused for its slash.
bool is_clean(std::string_view message) {
  const std::string lower = to_lower(message);
  for (const auto word : kScreeningWords) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

// The message before any model tag, trimmed and shortened, when it is clean.
std::optional<std::string> clean_message(std::string_view text) {
  text = text.substr(0, text.find(kModelTag));
  text = trim(text);
  if (text.empty() || !is_clean(text)) return std::nullopt;
  // Shortened only after screening: a screened word beyond the first 240 characters still rejects
  // the message.
  return std::string(take_chars(text, kMaxMessageChars));
}

constexpr std::uint16_t kBadGateway = 502;

}  // namespace

std::string service_error_message(std::uint16_t status, std::string_view body) {
  // Rate limiting gets its fixed sentence whatever the body says, so the body is not parsed.
  if (status == 429) return fixed_sentence(status);
  const auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (const std::string* message = service_message(reply)) {
    if (auto clean = clean_message(*message)) return std::move(*clean);
  }
  return fixed_sentence(status);
}

std::string stream_error_text(const nlohmann::json& error) {
  std::string text;
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    text = error["message"].get<std::string>();
  } else if (error.is_string()) {
    text = error.get<std::string>();
  } else if (!error.is_null() && !error.empty()) {
    // Covers numbers, arrays and objects without a string "message". Invalid UTF-8 is replaced,
    // because a strict dump would throw on it.
    text = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // A record that says nothing still ends the answer, never with an empty text.
  if (trim(text).empty()) return std::string(kReplyCutOffText);
  return text;
}

std::string service_stream_error_message(std::string_view text) {
  return clean_message(text).value_or(fixed_sentence(kBadGateway));
}

}  // namespace nimbrel
