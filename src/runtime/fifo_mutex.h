#pragma once
// A lock that admits waiters strictly in arrival order. Shared state that tasks
// hold across slow steps (pending tool approvals, the running agent session)
// must not let a late caller overtake one that has waited longer, which a plain
// std::mutex allows. A waiter can give up its place through a stop token
// without disturbing the order of the others.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace nimbrel {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  // False when `token` was stopped before our turn came; the lock is not held then.
  bool lock(std::stop_token token);
  // Succeeds only when nobody holds or waits for the lock.
  bool try_lock();
  void unlock();

  // Threads holding or waiting for the lock; lets tests order arrivals.
  std::size_t queue_length() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
  std::set<std::uint64_t> abandoned_;
};

// Holds a FifoMutex for its lifetime.
class [[nodiscard]] FifoGuard {
 public:
  explicit FifoGuard(FifoMutex& mutex) : mutex_(&mutex) { mutex_->lock(); }
  // Empty when `token` was stopped while waiting.
  static std::optional<FifoGuard> acquire(FifoMutex& mutex, std::stop_token token) {
    if (!mutex.lock(std::move(token))) return std::nullopt;
    return FifoGuard(&mutex);
  }
  FifoGuard(FifoGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  FifoGuard& operator=(FifoGuard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~FifoGuard() { release(); }

  void release() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
  }

 private:
  explicit FifoGuard(FifoMutex* adopted) : mutex_(adopted) {}
  FifoMutex* mutex_;
};

// A value reachable only while its FifoMutex is held.
template <class T>
class FifoLocked {
 public:
  class [[nodiscard]] Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class FifoLocked;
    Guard(FifoGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    FifoGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit FifoLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(FifoGuard(mutex_), &value_); }
  std::optional<Guard> lock(std::stop_token token) {
    auto guard = FifoGuard::acquire(mutex_, std::move(token));
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

 private:
  FifoMutex mutex_;
  T value_;
};

}  // namespace nimbrel
