#pragma once
// Cancellation helpers built on std::stop_token. Every wait in the product can
// be cut short, so closing a window or stopping a run never leaves a thread
// parked; `race` expresses "whichever comes first" (an answer or a cancel, a
// result or a time limit) and guarantees the loser has ended before returning,
// so nothing it touches is used after the caller moves on.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {

// False when `token` stopped first.
inline bool sleep_for(Clock& clock, std::chrono::milliseconds duration, std::stop_token token = {}) {
  return clock.sleep_for(duration, std::move(token));
}
inline bool sleep_until(Clock& clock, Clock::SteadyTime deadline, std::stop_token token = {}) {
  return clock.sleep_until(deadline, std::move(token));
}

// Waits on `cv` until `pred` holds, `deadline` passes on `clock`, or `token` stops.
template <class Pred>
WaitStatus wait_until(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                      Clock::SteadyTime deadline, std::stop_token token, Pred pred) {
  return clock.wait_until(lock, cv, deadline, std::move(token), std::move(pred));
}

namespace detail {
// Runs a callable, turning an escaping exception into `error`.
template <class F>
std::optional<TaskValue<TaskResult<F>>> run_capturing(F& fn, const std::stop_token& token,
                                                      std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<TaskResult<F>>) {
      invoke_task(fn, token);
      return std::monostate{};
    } else {
      return invoke_task(fn, token);
    }
  } catch (...) {
    error = std::current_exception();
    return std::nullopt;
  }
}
}  // namespace detail

// A stop source that also stops when `parent` stops: a child step can be
// cancelled alone or together with everything its parent cancels.
class LinkedStopSource {
 public:
  explicit LinkedStopSource(std::stop_token parent)
      : link_(std::move(parent), Forward{source_}) {}
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  std::stop_token get_token() const { return source_.get_token(); }
  bool request_stop() { return source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

// Which of `race`'s callables finished first: index 0 for the first, 1 for the
// second, holding that callable's result (std::monostate for void).
template <class A, class B>
using RaceResult = std::variant<detail::TaskValue<detail::TaskResult<A>>, detail::TaskValue<detail::TaskResult<B>>>;

// Runs `a` on the calling thread and `b` on a thread of its own, each with its
// own stop token (linked to `token`). The first to finish wins; the other is
// asked to stop and waited for. A callable that takes no token cannot be
// stopped, so `race` then waits for it to end by itself. An exception from
// the winner is rethrown; one from the loser is dropped.
template <class A, class B>
RaceResult<A, B> race(A&& a, B&& b, std::stop_token token = {}) {
  using ValueA = detail::TaskValue<detail::TaskResult<A>>;
  using ValueB = detail::TaskValue<detail::TaskResult<B>>;

  struct Shared {
    std::mutex mutex;
    int winner = -1;
    std::optional<ValueA> value_a;
    std::optional<ValueB> value_b;
    std::exception_ptr error;
  } shared;
  LinkedStopSource stop_a(token);
  LinkedStopSource stop_b(token);

  // Records `side` as the winner if nobody finished earlier; the loser's
  // result is dropped.
  auto settle = [&](int side, auto store) {
    bool won = false;
    {
      std::lock_guard guard(shared.mutex);
      if (shared.winner < 0) {
        shared.winner = side;
        won = true;
        store();
      }
    }
    if (won) (side == 0 ? stop_b : stop_a).request_stop();
  };

  auto run_side = [&](int side, auto& fn, LinkedStopSource& stop, auto& slot) {
    std::exception_ptr error;
    auto value = detail::run_capturing(fn, stop.get_token(), error);
    settle(side, [&] {
      slot = std::move(value);
      shared.error = std::move(error);
    });
  };

  auto fn_b = std::forward<B>(b);
  std::thread other([&] { run_side(1, fn_b, stop_b, shared.value_b); });
  {
    auto fn_a = std::forward<A>(a);
    run_side(0, fn_a, stop_a, shared.value_a);
  }
  other.join();

  if (shared.error) std::rethrow_exception(shared.error);
  if (shared.winner == 0) return RaceResult<A, B>(std::in_place_index<0>, std::move(*shared.value_a));
  return RaceResult<A, B>(std::in_place_index<1>, std::move(*shared.value_b));
}

}  // namespace nimbrel
