/*
 * Matches waiting tool calls with the user's yes or no: a request files a one-shot sender under
 * its call id, and the answer takes that entry out and sends on it.
 */
#include "core/app_state.h"

namespace nimbrel {

PendingApprovals::Request PendingApprovals::request(std::string call_id) {
  auto [sender, receiver] = make_oneshot<bool>();
  FifoGuard guard(mutex_);
  const auto ticket = next_ticket_++;
  // Assigning drops the earlier sender under this id, closing its channel.
  entries_[std::move(call_id)] = Entry{std::move(sender), ticket};
  return Request{std::move(receiver), ticket};
}

bool PendingApprovals::answer(std::string_view call_id, bool allow) {
  std::optional<Entry> entry;
  {
    // The lock covers only the removal. Sending happens after its release, so a woken requester
    // can call withdraw without waiting for this thread, and a second answer finds nothing.
    FifoGuard guard(mutex_);
    auto it = entries_.find(std::string(call_id));
    if (it == entries_.end()) return false;
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  entry->sender.send(allow);
  return true;
}

void PendingApprovals::withdraw(std::string_view call_id, std::uint64_t ticket) {
  FifoGuard guard(mutex_);
  auto it = entries_.find(std::string(call_id));
  // If ticket 2 has replaced ticket 1 under this id, a late withdraw with 1 removes nothing.
  if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
}

bool PendingApprovals::pending(std::string_view call_id) {
  FifoGuard guard(mutex_);
  return entries_.contains(std::string(call_id));
}

std::size_t PendingApprovals::size() {
  FifoGuard guard(mutex_);
  return entries_.size();
}

void approve_tool_call(AppState& state, std::string_view call_id) {
  state.pending_approvals->answer(call_id, true);
}

void reject_tool_call(AppState& state, std::string_view call_id) {
  state.pending_approvals->answer(call_id, false);
}

}  // namespace nimbrel
