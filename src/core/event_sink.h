#pragma once
// The event path of one computer-control run. The built-in driver, the coding
// agent that drives a run and the run task all send their events through the
// run's sink, which holds the answer text back and sends it as one "ai-chunk"
// right before "ai-done" or "ai-error" (or the run's own closing text, once
// set), strips the run's tool-server name from reported tool names, and
// remembers that an "ai-error" went through. Events then go to all windows.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

class App;
class ControlHub;  // the run's control status hub (computer-control unit)

class EventSink {
 public:
  // `server_name`: the run's tool server as the coding agent knows it, empty
  // when there is none. `hub`: the run this sink serves (may be null).
  EventSink(const App& app, std::string server_name, std::shared_ptr<ControlHub> hub = nullptr);

  // Replaces the collected answer at every later "ai-done"/"ai-error".
  // Only the owning run sets it; it is never cleared.
  void set_override(std::string text);
  // Whether an "ai-error" passed through this sink.
  bool errored() const { return errored_.load(); }
  // While muted, events are dropped (nothing collected, nothing sent).
  void set_muted(bool muted);

  const std::string& server_name() const { return server_name_; }
  const std::shared_ptr<ControlHub>& hub() const { return hub_; }

 private:
  friend void event_sink_emit(EventSink& sink, std::string_view event, nlohmann::json payload);

  const App& app_;
  const std::string server_name_;
  const std::shared_ptr<ControlHub> hub_;
  // Held for the whole of one emit, so the events of one sink leave in the
  // order their calls took it. Always taken before override_mutex_.
  std::mutex answer_mutex_;
  std::string answer_text_;
  bool muted_ = false;
  std::mutex override_mutex_;
  std::optional<std::string> override_text_;
  std::atomic<bool> errored_{false};
};

// Never fails; an emit the shell refuses is dropped.
void event_sink_emit(EventSink& sink, std::string_view event, nlohmann::json payload);

// "mcp__{server}__" and then "{server}: " removed from a tool name (every
// occurrence, left to right); the name unchanged when `server` is empty.
std::string strip_server_name(std::string name, std::string_view server);

}  // namespace nimbrel
