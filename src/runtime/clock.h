#pragma once
// Time as a seam. Every wait with a deadline goes through a Clock so that tests
// and the headless harness can swap in a ManualClock: waits of 5 s, 900 s or
// 43200 s then finish as soon as the test advances time, with no real sleeping
// and no timing races. Wall time (RFC 3339 texts, token expiry) and elapsed
// time (deadlines) are kept apart because the wall clock may jump.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

namespace nimbrel {

// How a bounded, cancellable wait ended.
enum class WaitStatus { ready, timed_out, cancelled };

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual SystemTime system_now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Both return false when `token` was stopped before the time was reached.
  bool sleep_until(SteadyTime deadline, std::stop_token token = {});
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token token = {});

  // Waits on `cv` (with `lock` held) until `pred` holds, `deadline` passes on
  // this clock, or `token` is stopped. Whoever makes `pred` true must change
  // its state under the same mutex and notify `cv`.
  template <class Pred>
  WaitStatus wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                        SteadyTime deadline, std::stop_token token, Pred pred) {
    std::function<bool()> check = [&pred] { return static_cast<bool>(pred()); };
    return wait_until_impl(lock, cv, deadline, std::move(token), check);
  }
  template <class Rep, class Period, class Pred>
  WaitStatus wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                      std::chrono::duration<Rep, Period> duration, std::stop_token token, Pred pred) {
    return wait_until(lock, cv, deadline_after(duration), std::move(token), std::move(pred));
  }

  // Now plus `duration`, saturating instead of overflowing for huge durations.
  template <class Rep, class Period>
  SteadyTime deadline_after(std::chrono::duration<Rep, Period> duration) const {
    using Tick = SteadyTime::duration;
    using Wide = std::chrono::duration<double, Tick::period>;
    const auto now = steady_now();
    if (duration <= duration.zero()) return now;
    if (Wide(duration).count() >= Wide(SteadyTime::max() - now).count()) return SteadyTime::max();
    return now + std::chrono::duration_cast<Tick>(duration);
  }

 protected:
  virtual WaitStatus wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                                     SteadyTime deadline, std::stop_token token,
                                     const std::function<bool()>& pred) = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime system_now() const override;
  SteadyTime steady_now() const override;

 protected:
  WaitStatus wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             SteadyTime deadline, std::stop_token token,
                             const std::function<bool()>& pred) override;
};

// The shared real clock; it has no state, so one instance serves everyone.
Clock& real_clock();

// Time stands still until the test moves it. Deadline waits register as
// sleepers; `advance` wakes every sleeper whose deadline it reaches and removes
// it from the count at once, so a test can advance, then wait for the next
// sleep of a loop with `wait_for_sleepers`.
class ManualClock final : public Clock {
 public:
  // Starts at 2025-01-01T00:00:00Z unless told otherwise.
  ManualClock();
  explicit ManualClock(SystemTime system_start);

  SystemTime system_now() const override;
  SteadyTime steady_now() const override;

  // Moves both wall time and elapsed time forward.
  // Returns how many sleepers it woke.
  std::size_t advance(std::chrono::nanoseconds duration);
  // Jumps the wall clock only (elapsed time and sleepers are unaffected).
  void set_system_now(SystemTime now);

  // Number of threads currently waiting for a deadline on this clock.
  std::size_t sleepers() const;
  // Blocks until at least `count` threads wait for a deadline. Returns false
  // if that did not happen within `real_limit` of real time (a stuck test).
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(30)) const;

 protected:
  WaitStatus wait_until_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             SteadyTime deadline, std::stop_token token,
                             const std::function<bool()>& pred) override;

 private:
  struct Sleeper {
    SteadyTime deadline;
    std::stop_source wake;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  SystemTime system_now_;
  SteadyTime steady_now_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

}  // namespace nimbrel
