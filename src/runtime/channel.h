#pragma once
// A bounded queue between threads. The bound is the point: a fast producer
// (a stream parser, a child process's output) blocks instead of growing memory
// without limit when its consumer falls behind. The channel ends by itself
// when every sender is gone, or when either side closes it; receivers still
// drain what was queued before.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
struct ChannelState {
  explicit ChannelState(std::size_t bound) : capacity(std::max<std::size_t>(bound, 1)) {}

  // Called with the mutex held.
  bool accepting() const { return !closed && receivers > 0; }
  void close_locked() {
    closed = true;
    not_empty.notify_all();
    not_full.notify_all();
  }

  std::mutex mutex;
  std::condition_variable_any not_empty;
  std::condition_variable_any not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    // The last sender gone ends the stream for the receivers.
    if (--state_->senders == 0) state_->not_empty.notify_all();
  }

  // Waits while the queue is full. "closed" when the channel was closed or no
  // receiver is left, "cancelled" when `token` stopped first.
  Result<void> send(T value, std::stop_token token = {}) const {
    if (!state_) return fail("closed");
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_full.wait(
        lock, token, [&] { return !state_->accepting() || state_->queue.size() < state_->capacity; });
    if (!state_->accepting()) return fail("closed");
    if (!ready) return fail("cancelled");
    push(std::move(value));
    return {};
  }

  // "full" instead of waiting.
  Result<void> try_send(T value) const {
    if (!state_) return fail("closed");
    std::lock_guard guard(state_->mutex);
    if (!state_->accepting()) return fail("closed");
    if (state_->queue.size() >= state_->capacity) return fail("full");
    push(std::move(value));
    return {};
  }

  // No further sends succeed; receivers get what is already queued.
  void close() const {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->close_locked();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return !state_->accepting();
  }

 private:
  // Wakes everyone: with several waiters, one that is woken alone might have
  // been cancelled meanwhile and would swallow the wake-up.
  void push(T value) const {
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
  }
  ChannelReceiver(const ChannelReceiver& other) : ChannelReceiver(other.state_) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    // Blocked senders must learn that nobody will read any more.
    if (--state_->receivers == 0) state_->not_full.notify_all();
  }

  // The next value; std::nullopt once the queue is empty and it can receive
  // nothing more (all senders gone or closed), or when `token` stopped first.
  std::optional<T> recv(std::stop_token token = {}) const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, token, [&] { return !state_->queue.empty() || ended(); });
    return pop();
  }

  // As recv, and std::nullopt when nothing arrived within `limit` on `clock`.
  std::optional<T> recv_for(std::chrono::milliseconds limit, std::stop_token token = {},
                            Clock& clock = real_clock()) const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    clock.wait_for(lock, state_->not_empty, limit, std::move(token),
                   [&] { return !state_->queue.empty() || ended(); });
    return pop();
  }

  std::optional<T> try_recv() const {
    if (!state_) return std::nullopt;
    std::lock_guard guard(state_->mutex);
    return pop();
  }

  void close() const {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->close_locked();
  }

  // True when the queue is empty and nothing more can arrive.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard guard(state_->mutex);
    return state_->queue.empty() && ended();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard guard(state_->mutex);
    return state_->queue.size();
  }

 private:
  bool ended() const { return state_->closed || state_->senders == 0; }

  std::optional<T> pop() const {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->not_full.notify_all();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Capacity 0 is treated as 1.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// Names grouped under the channel's element type, for declarations.
template <class T>
struct Channel {
  using Sender = ChannelSender<T>;
  using Receiver = ChannelReceiver<T>;
  static std::pair<Sender, Receiver> make(std::size_t capacity) { return make_channel<T>(capacity); }
};

}  // namespace nimbrel
