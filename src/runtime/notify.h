#pragma once
// Wakes whoever is waiting right now and nobody later: a notification that no
// one waits for is lost on purpose (no stored permit), so a stale signal can
// never release a future waiter. A waiter that must not miss a signal sent
// between checking its condition and starting to wait takes a `listen()`
// ticket first and waits on that.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "runtime/clock.h"

namespace nimbrel {

class Notifier {
 public:
  // The notification round a waiter belongs to.
  struct Ticket {
    std::uint64_t generation = 0;
  };

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Releases every current waiter (and every outstanding ticket).
  void notify_waiters();

  Ticket listen() const;

  // True when notified, false when `token` was stopped first.
  bool wait(std::stop_token token = {});
  bool wait(Ticket ticket, std::stop_token token = {});
  // As wait, and false when `limit` passed on `clock` without a notification.
  bool wait_for(std::chrono::milliseconds limit, std::stop_token token = {}, Clock& clock = real_clock());
  bool wait_for(Ticket ticket, std::chrono::milliseconds limit, std::stop_token token = {},
                Clock& clock = real_clock());

  // Threads blocked in a wait right now; lets tests know a waiter is parked.
  std::size_t waiter_count() const;

 private:
  bool wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t generation, std::stop_token token);
  bool wait_locked_for(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                       std::chrono::milliseconds limit, std::stop_token token, Clock& clock);

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::uint64_t generation_ = 0;
  std::size_t waiters_ = 0;
};

}  // namespace nimbrel
