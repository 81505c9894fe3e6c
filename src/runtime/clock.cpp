/*
 * Implements waits that end when a condition holds, a deadline passes or a stop token fires, on
 * real time or on time moved by hand. Both sleeps go through wait_until into the clock's own
 * wait_until_impl. RealClock leaves the timing to the condition variable, while ManualClock
 * registers a sleeper that advance finds and wakes through a stop source. In both, a condition
 * that holds outranks a stop request, which outranks the deadline.
 */
#include "runtime/clock.h"

namespace nimbrel {

bool Clock::sleep_until(SteadyTime deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Nobody else can notify this local cv and the condition is never true, so only the deadline or
  // the token ends the wait.
  return wait_until(lock, cv, deadline, std::move(token), [] { return false; }) == WaitStatus::timed_out;
}

bool Clock::sleep_for(std::chrono::milliseconds duration, std::stop_token token) {
  return sleep_until(deadline_after(duration), std::move(token));
}

Clock::SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }

Clock::SteadyTime RealClock::steady_now() const { return std::chrono::steady_clock::now(); }

WaitStatus RealClock::wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                                      SteadyTime deadline, std::stop_token token,
                                      const std::function<bool()>& pred) {
  if (pred()) return WaitStatus::ready;
  if (token.stop_requested()) return WaitStatus::cancelled;
  // condition_variable_any registers a stop callback that notifies it, so a
  // stop request wakes the wait without a lost wake-up.
  const bool ready = deadline == SteadyTime::max() ? cv.wait(lock, token, pred)
                                                    : cv.wait_until(lock, token, deadline, pred);
  if (ready || pred()) return WaitStatus::ready;
  if (token.stop_requested()) return WaitStatus::cancelled;
  return WaitStatus::timed_out;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(SystemTime(std::chrono::seconds(1735689600))) {}

ManualClock::ManualClock(SystemTime system_start)
    : system_now_(system_start), steady_now_(SteadyTime(std::chrono::hours(24))) {}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard guard(mutex_);
  return system_now_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard guard(mutex_);
  return steady_now_;
}

std::size_t ManualClock::advance(std::chrono::nanoseconds duration) {
  std::vector<std::stop_source> due;
  {
    std::lock_guard guard(mutex_);
    // A zero or negative duration moves neither time, so elapsed time never runs backwards and no
    // sleeper becomes due.
    if (duration > std::chrono::nanoseconds::zero()) {
      system_now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
      steady_now_ += duration;
    }
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      // Equality counts as reached: for a deadline 5 s ahead, advancing 4 s leaves the sleeper and
      // 1 s more wakes it.
      if (it->second.deadline <= steady_now_) {
        due.push_back(std::move(it->second.wake));
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
    sleepers_changed_.notify_all();
  }
  // Woken outside our mutex: the stop callbacks take the waiters' condition
  // variable locks, and waiters take our mutex while holding theirs.
  for (auto& wake : due) wake.request_stop();
  return due.size();
}

void ManualClock::set_system_now(SystemTime now) {
  std::lock_guard guard(mutex_);
  system_now_ = now;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard guard(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, real_limit, [&] { return sleepers_.size() >= count; });
}

WaitStatus ManualClock::wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                                        SteadyTime deadline, std::stop_token token,
                                        const std::function<bool()>& pred) {
  if (pred()) return WaitStatus::ready;
  if (token.stop_requested()) return WaitStatus::cancelled;
  // One stop source merges the caller's token and our deadline, so the wait
  // relies only on condition_variable_any's own stop-token wake-up.
  std::stop_source wake;
  // Declared after wake so that it is destroyed first, because its callback refers to wake.
  std::stop_callback forward(token, [&wake] { wake.request_stop(); });
  std::uint64_t id = 0;
  {
    std::lock_guard guard(mutex_);
    // The time check and the registration share one lock, so advance cannot slip between them and
    // miss this sleeper. If it runs before the wait below begins, wake is already stopped and the
    // wait returns at once.
    if (steady_now_ >= deadline) return WaitStatus::timed_out;
    id = next_id_++;
    sleepers_.emplace(id, Sleeper{deadline, wake});
    sleepers_changed_.notify_all();
  }
  const bool ready = cv.wait(lock, wake.get_token(), pred);
  {
    std::lock_guard guard(mutex_);
    // Finds nothing when advance already removed the entry; after a wait ended by pred or the
    // token, the entry must be removed here.
    if (sleepers_.erase(id) != 0) sleepers_changed_.notify_all();
  }
  if (ready || pred()) return WaitStatus::ready;
  // wake stops for either reason, so the caller's own token tells a cancel from a reached
  // deadline.
  if (token.stop_requested()) return WaitStatus::cancelled;
  return WaitStatus::timed_out;
}

}  // namespace nimbrel
