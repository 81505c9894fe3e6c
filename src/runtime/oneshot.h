#pragma once
// A single value handed from one thread to another, e.g. the answer to a tool
// approval. Dropping the sender without sending closes the channel, so a
// receiver never waits forever for an answer that nobody can give any more;
// the sender can ask whether the receiver is still interested.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/result.h"
#include "runtime/clock.h"

namespace nimbrel {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->sender_alive = false;
    const bool accepted = state->receiver_alive;
    if (accepted) state->value.emplace(std::move(value));
    state->cv.notify_all();
    return accepted;
  }

  // True when nobody can receive any more (receiver dropped, or already sent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->sender_alive = false;
    state->cv.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or "closed" (sender dropped without sending, or the value was
  // already taken) or "cancelled" (`token` stopped first).
  Result<T> recv(std::stop_token token = {}) {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait(lock, token, [&] { return ready(); }) && !ready()) return fail("cancelled");
    return take();
  }

  // As recv, and "timed out" when nothing arrived within `limit` on `clock`.
  Result<T> recv_for(std::chrono::milliseconds limit, std::stop_token token = {}, Clock& clock = real_clock()) {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    switch (clock.wait_for(lock, state_->cv, limit, token, [&] { return ready(); })) {
      case WaitStatus::ready:
        return take();
      case WaitStatus::cancelled:
        return fail("cancelled");
      case WaitStatus::timed_out:
        break;
    }
    return fail("timed out");
  }

  // "empty" while the sender may still send.
  Result<T> try_recv() {
    if (!state_) return fail("closed");
    std::lock_guard guard(state_->mutex);
    if (!ready()) return fail("empty");
    return take();
  }

 private:
  bool ready() const { return state_->value.has_value() || !state_->sender_alive; }

  Result<T> take() {
    if (!state_->value) return fail("closed");
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard guard(state->mutex);
    state->receiver_alive = false;
    // Drop an unread value now rather than with the last handle.
    state->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace nimbrel
