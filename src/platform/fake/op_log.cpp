/*
 * Keeps an append-only record of operations and a table of scripted failures, each behind its own
 * mutex. A recorded entry is stored first and then handed to the current listener, while a failure
 * set for an operation is used up call by call through take.
 */
#include "platform/fake/op_log.h"

#include <algorithm>

namespace nimbrel {

void OpLog::record(std::string_view op, nlohmann::json fields) {
  nlohmann::json entry = nlohmann::json::object();
  entry["op"] = std::string(op);
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) entry[key] = value;
  }
  // The listener lock is taken first so that listeners see entries in the
  // order they were appended.
  std::lock_guard order(listener_order_);
  // The copy lets the callback run without mutex_, so it may call entries or clear. It must not
  // call record or set_listener, which would lock listener_order_ again on the same thread.
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    listener = listener_;
  }
  if (listener) listener(entry);
}

std::vector<nlohmann::json> OpLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<nlohmann::json> OpLog::entries(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& entry : entries_) {
    if (entry["op"] == op) out.push_back(entry);
  }
  return out;
}

void OpLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void OpLog::set_listener(Listener listener) {
  std::lock_guard order(listener_order_);
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void FailureScript::set(std::string_view op, std::string text, int times, int after) {
  std::lock_guard lock(mutex_);
  // One entry per operation: a new script replaces the old one, and times of 0 just removes it.
  std::erase_if(entries_, [&](const Entry& e) { return e.op == op; });
  if (times != 0) entries_.push_back(Entry{std::string(op), std::move(text), times, std::max(after, 0)});
}

void FailureScript::clear(std::string_view op) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.op == op; });
}

std::optional<std::string> FailureScript::take(std::string_view op) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.op == op; });
  if (it == entries_.end()) return std::nullopt;
  if (it->after > 0) {
    --it->after;
    return std::nullopt;
  }
  std::string text = it->text;
  // With after 2 and times 1, calls one and two return nothing, the third returns the text and
  // erases the entry. Negative times is never counted down.
  if (it->times > 0 && --it->times == 0) entries_.erase(it);
  return text;
}

}  // namespace nimbrel
