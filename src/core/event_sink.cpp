/*
 * Filters one run's events on their way to the windows. Answer chunks collect in answer_text_ and
 * leave as a single chunk just before the closing event. A tool call discards what was collected,
 * so text written ahead of it is never shown. The answer mutex orders whole emits, while the
 * override text has its own mutex.
 */
#include "core/event_sink.h"

#include <fmt/core.h>

#include "base/text.h"
#include "core/app.h"

namespace nimbrel {

namespace {

std::string remove_all(std::string text, std::string_view part) {
  // An empty part would match at every position without advancing `from`, and the loop would never
  // end.
  if (part.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(part, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    from = at + part.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

std::string strip_server_name(std::string name, std::string_view server) {
  if (server.empty()) return name;
  // With server "desk", both "mcp__desk__click" and "desk: click" become "click".
  name = remove_all(std::move(name), fmt::format("mcp__{}__", server));
  return remove_all(std::move(name), fmt::format("{}: ", server));
}

EventSink::EventSink(const App& app, std::string server_name, std::shared_ptr<ControlHub> hub)
    : app_(app), server_name_(std::move(server_name)), hub_(std::move(hub)) {}

void EventSink::set_override(std::string text) {
  std::lock_guard lock(override_mutex_);
  override_text_ = std::move(text);
}

void EventSink::set_muted(bool muted) {
  std::lock_guard lock(answer_mutex_);
  muted_ = muted;
}

void event_sink_emit(EventSink& sink, std::string_view event, nlohmann::json payload) {
  // Recorded before the muted check, so errored() turns true even when the event itself is
  // dropped.
  if (event == "ai-error") sink.errored_.store(true);

  if (payload.is_object()) {
    auto name = payload.find("name");
    if (name != payload.end() && name->is_string()) {
      *name = strip_server_name(name->get<std::string>(), sink.server_name_);
    }
  }

  std::lock_guard answer_lock(sink.answer_mutex_);
  if (sink.muted_) return;

  if (event == "ai-chunk") {
    if (payload.is_string()) sink.answer_text_ += payload.get_ref<const std::string&>();
    return;
  }
  if (event == "ai-done" || event == "ai-error") {
    std::optional<std::string> override_copy;
    {
      std::lock_guard override_lock(sink.override_mutex_);
      override_copy = sink.override_text_;
    }
    std::string answer = override_copy ? std::move(*override_copy) : std::move(sink.answer_text_);
    // Needed on both paths: an override leaves the collected text untouched, and a moved-from
    // string has no guaranteed content.
    sink.answer_text_.clear();
    const auto trimmed = trim(answer);
    if (!trimmed.empty()) (void)sink.app_.emit_all("ai-chunk", nlohmann::json(std::string(trimmed)));
  } else if (event == "tool-calling") {
    sink.answer_text_.clear();
  }
  (void)sink.app_.emit_all(event, payload);
}

}  // namespace nimbrel
