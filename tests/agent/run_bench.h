#pragma once
// What the whole-run agent tests share: the pieces of a streamed model reply
// (OpenAI-style event streams and Ollama's JSON lines), a model on loopback
// that answers each request with the next scripted reply, and a recorder of
// the events a run shows.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stub_server.h"

namespace nimbrel::testing {

// One event-stream record whose one choice has `delta`, ended by `finish`
// when given.
inline std::string sse(const nlohmann::json& delta, std::optional<std::string> finish = std::nullopt) {
  nlohmann::json choice{{"delta", delta}};
  if (finish) choice["finish_reason"] = *finish;
  return "data: " + nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump() + "\n\n";
}

// A streamed text answer, one record a piece, closed by [DONE].
inline StubReply text_reply(const std::vector<std::string>& pieces) {
  std::vector<std::string> body;
  for (const auto& p : pieces) body.push_back(sse({{"content", p}}));
  body.push_back("data: [DONE]\n\n");
  return StubReply::streamed(200, {{"Content-Type", "text/event-stream"}}, body);
}

// A streamed native call of `name` with `arguments` (JSON text); an empty
// `id` sends the call without one.
inline StubReply native_call(const std::string& id, const std::string& name, const std::string& arguments) {
  nlohmann::json call{{"index", 0}, {"function", {{"name", name}, {"arguments", arguments}}}};
  if (!id.empty()) call["id"] = id;
  return StubReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                             {sse({{"tool_calls", nlohmann::json::array({call})}}),
                              sse(nlohmann::json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

// Ollama's JSON lines: `text` as the assistant's message, then the end.
inline StubReply ollama_text(const std::string& text) {
  return StubReply::streamed(
      200, {{"Content-Type", "application/x-ndjson"}},
      {nlohmann::json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}.dump() + "\n",
       nlohmann::json{{"done", true}}.dump() + "\n"});
}

// A model on loopback that answers each request with the next scripted
// reply, and with a 500 once they are used up.
class ScriptedModel {
 public:
  explicit ScriptedModel(std::vector<StubReply> replies) : replies_(replies.begin(), replies.end()) {
    stub_ = StubServer::start([this](const StubRequest&) {
      std::lock_guard lock(mutex_);
      if (replies_.empty()) {
        return StubReply::full(500, {{"Content-Type", "application/json"}}, R"({"error":"no more replies"})");
      }
      StubReply next = std::move(replies_.front());
      replies_.pop_front();
      return next;
    });
  }

  // The bodies of the requests so far, in order.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : stub_->requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::size_t requests() const { return stub_->requests().size(); }
  std::string base_url() const { return stub_->base_url(); }

 private:
  std::mutex mutex_;
  std::deque<StubReply> replies_;
  std::unique_ptr<StubServer> stub_;
};

// The events a run showed, by name and payload; a run may show them from
// other threads.
class RunEvents {
 public:
  void record(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::string(event), payload);
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e.second);
    }
    return out;
  }

  std::size_t count(std::string_view name) const { return payloads(name).size(); }

 private:
  mutable std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace nimbrel::testing
