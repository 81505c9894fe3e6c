/*
 * Each notification is a step of generation_, and a waiter sleeps until that number differs from
 * the one it started with. Waits without a ticket read the number under the same lock they sleep
 * on, while a ticket carries one read earlier by listen(). All state is guarded by mutex_.
 */
#include "runtime/notify.h"

namespace nimbrel {

void Notifier::notify_waiters() {
  std::lock_guard guard(mutex_);
  ++generation_;
  cv_.notify_all();
}

Notifier::Ticket Notifier::listen() const {
  std::lock_guard guard(mutex_);
  return Ticket{generation_};
}

bool Notifier::wait(std::stop_token token) {
  std::unique_lock lock(mutex_);
  return wait_locked(lock, generation_, std::move(token));
}

bool Notifier::wait(Ticket ticket, std::stop_token token) {
  std::unique_lock lock(mutex_);
  return wait_locked(lock, ticket.generation, std::move(token));
}

// The predicate is tested before sleeping, so a ticket from generation 3 returns true at once when
// generation_ is already 4. It also decides the result after a stop, so a notification that
// coincides with the stop still counts.
bool Notifier::wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t generation, std::stop_token token) {
  ++waiters_;
  const bool notified = cv_.wait(lock, token, [&] { return generation_ != generation; });
  --waiters_;
  return notified;
}

bool Notifier::wait_for(std::chrono::milliseconds limit, std::stop_token token, Clock& clock) {
  std::unique_lock lock(mutex_);
  return wait_locked_for(lock, generation_, limit, std::move(token), clock);
}

bool Notifier::wait_for(Ticket ticket, std::chrono::milliseconds limit, std::stop_token token, Clock& clock) {
  std::unique_lock lock(mutex_);
  return wait_locked_for(lock, ticket.generation, limit, std::move(token), clock);
}

bool Notifier::wait_locked_for(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                               std::chrono::milliseconds limit, std::stop_token token, Clock& clock) {
  ++waiters_;
  // Timeout and cancellation both become false here.
  const auto status =
      clock.wait_for(lock, cv_, limit, std::move(token), [&] { return generation_ != generation; });
  --waiters_;
  return status == WaitStatus::ready;
}

std::size_t Notifier::waiter_count() const {
  std::lock_guard guard(mutex_);
  return waiters_;
}

}  // namespace nimbrel
