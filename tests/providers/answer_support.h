/*
 * Records what an answer stream emits so a test can compare it afterwards, and builds reply pieces
 * in three streamed shapes. The sink's callbacks append to the Recording's vectors under one
 * mutex, and chunks() and endings() take that mutex again to return filtered copies. The callbacks
 * hold a pointer to the Recording, so it has to stay alive and in place for as long as the sink is
 * used.
 */
#pragma once
// A recording answer sink and builders of streamed reply lines.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/answer_events.h"

namespace nimbrel::testing {

struct Recording {
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<SessionEntry, std::uint64_t>> history;
  std::function<void(std::string_view)> on_event;  // runs after an event is recorded

  AnswerSink sink(std::stop_token stop = {}) {
    AnswerSink out;
    out.emit = [this](std::string_view event, const nlohmann::json& payload) {
      {
        // The lock ends with this inner block, before on_event runs, so a hook may call chunks()
        // or endings(). Both lock the same non-recursive mutex and would deadlock if it were still
        // held.
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
      }
      if (on_event) on_event(event);
    };
    out.add_history = [this](SessionEntry entry, std::uint64_t max) {
      std::lock_guard lock(mutex);
      history.emplace_back(std::move(entry), max);
    };
    out.now_text = [] { return std::string("2025-03-01T09:15:30+00:00"); };
    out.stop = std::move(stop);
    return out;
  }

  std::vector<std::string> chunks() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == "ai-chunk") out.push_back(payload.get<std::string>());
    }
    return out;
  }
  // The events after the chunks: "ai-done", "ai-error:<text>", in order.
  std::vector<std::string> endings() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == "ai-done") {
        EXPECT_TRUE(payload.is_null());
        out.push_back(name);
      } else if (name == "ai-error") {
        out.push_back("ai-error:" + payload.get<std::string>());
      }
    }
    return out;
  }
};

inline std::string sse_piece(const std::string& content) {
  nlohmann::json chunk = {{"choices", nlohmann::json::array({{{"delta", {{"content", content}}}}})}};
  return "data: " + chunk.dump() + "\n\n";
}
inline std::string anthropic_piece(const std::string& text) {
  nlohmann::json event = {{"type", "content_block_delta"}, {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}};
  return "event: content_block_delta\ndata: " + event.dump() + "\n\n";
}
// dump() escapes line breaks inside the content, so each record stays on one line whatever text it
// carries.
inline std::string ndjson_piece(const std::string& content, bool done = false) {
  nlohmann::json record = {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", done}};
  return record.dump() + "\n";
}

}  // namespace nimbrel::testing
