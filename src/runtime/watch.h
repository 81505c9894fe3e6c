#pragma once
// The latest value of something that changes (a control run's status), read
// by any number of observers. Observers that fall behind skip intermediate
// values on purpose: they only ever need the current state. Dropping the
// sender closes the channel so observers stop waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/result.h"
#include "runtime/clock.h"

namespace nimbrel {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value even when nobody watches; returns whether anyone does.
  bool send(T value) {
    return send_modify([&value](T& current) { current = std::move(value); });
  }

  // Changes the value in place under the lock and publishes it.
  template <class F>
  bool send_modify(F&& change) {
    if (!state_) return false;
    std::lock_guard guard(state_->mutex);
    std::forward<F>(change)(state_->value);
    ++state_->version;
    state_->cv.notify_all();
    return state_->receivers > 0;
  }

  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->closed = true;
    state->cv.notify_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Each receiver remembers the version it has seen; copies start from the
// version their original had seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) { seen_ = other.seen_; }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    --state_->receivers;
  }

  // Copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // Copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard guard(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value newer than the last one seen and marks it seen. A newer
  // value is reported even after the sender is gone; otherwise "closed", or
  // "cancelled" when `token` stops first.
  Result<void> changed(std::stop_token token = {}) {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, token, [&] { return state_->version != seen_ || state_->closed; });
    return settle();
  }

  // As changed, and "timed out" when nothing changed within `limit` on `clock`.
  Result<void> changed_for(std::chrono::milliseconds limit, std::stop_token token = {},
                           Clock& clock = real_clock()) {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    const auto status = clock.wait_for(lock, state_->cv, limit, token,
                                       [&] { return state_->version != seen_ || state_->closed; });
    if (status == WaitStatus::timed_out) return fail("timed out");
    return settle();
  }

  // Waits until the current value satisfies `pred` (checked at once, then on
  // every change) and returns that value.
  template <class Pred>
  Result<T> wait_until(Pred pred, std::stop_token token = {}) {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    while (true) {
      seen_ = state_->version;
      if (pred(std::as_const(state_->value))) return state_->value;
      if (state_->closed) return fail("closed");
      if (!state_->cv.wait(lock, token, [&] { return state_->version != seen_ || state_->closed; }))
        return fail("cancelled");
    }
  }

  bool has_changed() const {
    std::lock_guard guard(state_->mutex);
    return state_->version != seen_;
  }

 private:
  // Called with the lock held after a wait ended.
  Result<void> settle() {
    if (state_->version != seen_) {
      seen_ = state_->version;
      return {};
    }
    if (state_->closed) return fail("closed");
    return fail("cancelled");
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace nimbrel
