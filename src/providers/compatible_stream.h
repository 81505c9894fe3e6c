#pragma once
// One answer from an OpenAI-compatible chat-completions endpoint streamed as
// server-sent events: OpenAI, Groq and the managed service. Also the rule by
// which every one-shot answer chooses its model and keeps or drops images.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "providers/answer_events.h"

namespace nimbrel {

// Streamed model requests wait at most this long for the connection.
inline constexpr std::chrono::milliseconds kStreamConnectTimeout{15'000};

inline constexpr std::string_view kServiceUnreachableText = "Could not reach Nimbrel's server. Check your connection.";
inline constexpr std::string_view kReplyCutOffText = "The reply was cut off. Try again.";

struct AnswerModel {
  std::string model;
  std::optional<std::vector<std::string>> images;
};

// "managed", no images or an empty list: both unchanged. Otherwise with
// images: a set `vision_model` replaces the model and the images go along; an
// empty one keeps the model and drops the images.
AnswerModel pick_answer_model(std::string model, std::optional<std::vector<std::string>> images,
                              std::string_view vision_model, std::string_view provider);

// The request body, keys in ascending order: "messages", "model" (only when
// not empty), "stream": true. Images go out only on the first question.
nlohmann::json compatible_chat_body(const AnswerQuestion& question);

struct CompatibleEndpoint {
  std::string url;               // the full chat-completions address
  std::string key;               // sent as "Bearer <key>"
  std::string service_api_base;  // an address under it is the managed service
  std::optional<std::filesystem::path> ca_file;
};

// Streams the answer (see answer_events.h for the events). Failures: the
// managed service's sentences for its address, otherwise "Connection error:
// ...", the vendor's error message or "HTTP <status>: <body>", the text of an
// error event inside the stream (the managed service's sentence for its
// address), and the client's text for a broken stream.
Result<void> stream_openai_compatible(const AnswerSink& sink, const AnswerQuestion& question,
                                      const CompatibleEndpoint& endpoint, std::uint64_t history_max);

// One "data: " line of a chat-completions stream: the delta's content,
// whether the line was "[DONE]", and the text of an event that carries "error".
LineStep read_compatible_line(std::string_view line);

}  // namespace nimbrel
