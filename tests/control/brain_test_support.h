#pragma once
// Shared by the built-in driver tests: the pieces of a streamed chat
// completion (deltas, event-stream lines and bodies) and a stub reply that
// carries such a stream.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stub_server.h"

namespace nimbrel::testing {

inline const HeaderList kEventStream = {{"Content-Type", "text/event-stream"}};

// One event-stream line carrying `event`, with its blank line.
inline std::string data_line(const nlohmann::json& event) { return "data: " + event.dump() + "\n\n"; }

// A chunk whose one choice has `part` as its delta, and one of content text.
inline nlohmann::json delta(nlohmann::json part) {
  return nlohmann::json{{"choices", nlohmann::json::array({nlohmann::json{{"delta", std::move(part)}}})}};
}
inline nlohmann::json content_delta(std::string text) { return delta(nlohmann::json{{"content", std::move(text)}}); }

// The events as an event-stream body, closed by [DONE] when `done`.
inline std::string sse(const std::vector<nlohmann::json>& events, bool done = true) {
  std::string body;
  for (const auto& e : events) body += data_line(e);
  if (done) body += "data: [DONE]\n\n";
  return body;
}

// A 200 reply whose body is that stream, closed by [DONE].
inline StubReply sse_reply(const std::vector<nlohmann::json>& events) {
  return StubReply::full(200, kEventStream, sse(events));
}

}  // namespace nimbrel::testing
