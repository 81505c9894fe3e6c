#include "runtime/fifo_mutex.h"

namespace nimbrel {

// Ticket lock: each caller draws the next ticket and owns the lock while
// `now_serving_` equals it. A waiter that gives up leaves its ticket in
// `abandoned_`, and unlock skips such tickets.

void FifoMutex::lock() {
  std::unique_lock guard(mutex_);
  const auto ticket = next_ticket_++;
  turn_.wait(guard, [&] { return now_serving_ == ticket; });
}

bool FifoMutex::lock(std::stop_token token) {
  std::unique_lock guard(mutex_);
  const auto ticket = next_ticket_++;
  turn_.wait(guard, token, [&] { return now_serving_ == ticket; });
  // Our turn wins over a stop request that arrived at the same moment.
  if (now_serving_ == ticket) return true;
  abandoned_.insert(ticket);
  return false;
}

bool FifoMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (next_ticket_ != now_serving_) return false;
  ++next_ticket_;
  return true;
}

void FifoMutex::unlock() {
  // Notified under the mutex: the next owner may destroy this object as soon
  // as it can see its turn.
  std::lock_guard guard(mutex_);
  ++now_serving_;
  while (abandoned_.erase(now_serving_) != 0) ++now_serving_;
  turn_.notify_all();
}

std::size_t FifoMutex::queue_length() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::size_t>(next_ticket_ - now_serving_) - abandoned_.size();
}

}  // namespace nimbrel
