#include "tools/running_commands.h"

#include <utility>

namespace nimbrel {

std::optional<std::uint64_t> RunningCommands::add(std::function<void()> end) {
  std::lock_guard lock(mutex_);
  if (ending_) return std::nullopt;
  const std::uint64_t ticket = next_++;
  ends_.emplace(ticket, std::move(end));
  return ticket;
}

void RunningCommands::remove(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  ends_.erase(ticket);
}

void RunningCommands::end_all() {
  // The ends run under the lock: a command that finishes meanwhile waits in
  // `remove`, so nothing an end uses goes away while it runs.
  std::lock_guard lock(mutex_);
  ending_ = true;
  for (auto& [ticket, end] : ends_) end();
  ends_.clear();
}

}  // namespace nimbrel
