#pragma once
// Where tasks run. Asynchronous commands and background jobs run on a fixed
// set of worker threads; blocking operating-system work (synthetic input,
// clipboard, child-process output) goes to a separate pool that grows on
// demand up to a bound, so it cannot starve the workers. Every task owns a
// stop source: its handle can ask it to stop, and destroying the Runtime asks
// every task to stop and waits for all of them, so no task outlives the state
// it uses. Dropping a JoinHandle lets the task run on unobserved.
//
// Tasks are plain blocking code. A task that sleeps or waits for a long time
// holds its worker meanwhile; long waits belong on the blocking pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel {

namespace detail {

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  std::optional<TaskValue<T>> value;
  std::exception_ptr error;
  bool done = false;
  std::stop_source stop;

  void finish(std::optional<TaskValue<T>> result, std::exception_ptr failure) {
    std::lock_guard guard(mutex);
    value = std::move(result);
    error = std::move(failure);
    done = true;
    done_cv.notify_all();
  }
};

template <class F>
decltype(auto) invoke_task(F& fn, const std::stop_token& token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return std::invoke(fn, token);
  } else {
    return std::invoke(fn);
  }
}

template <class F>
using TaskResult = std::conditional_t<std::is_invocable_v<std::decay_t<F>&, std::stop_token>,
                                      std::invoke_result<std::decay_t<F>&, std::stop_token>,
                                      std::invoke_result<std::decay_t<F>&>>::type;

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return state_ != nullptr; }

  bool is_finished() const {
    std::lock_guard guard(state_->mutex);
    return state_->done;
  }

  // Waits for the task to end.
  void join() {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->done; });
  }

  // False when `token` stopped before the task ended (the task keeps running).
  bool join(std::stop_token token) {
    std::unique_lock lock(state_->mutex);
    return state_->done_cv.wait(lock, token, [&] { return state_->done; });
  }

  // Waits and hands over the task's result (once). An exception that escaped
  // the task is thrown here.
  T get() {
    join();
    std::lock_guard guard(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) {
      return std::move(*state_->value);
    }
  }

  void request_stop() { state_->stop.request_stop(); }
  std::stop_token stop_token() const { return state_->stop.get_token(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
  // 0 picks max(4, hardware threads).
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 128;
  // An idle blocking thread ends after this long without work.
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Requests stop of every task, waits until all have ended, joins the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a worker. `fn` may take a std::stop_token.
  template <class F>
  auto spawn(F&& fn) -> JoinHandle<detail::TaskResult<F>> {
    return submit_task(std::forward<F>(fn), Pool::worker);
  }

  // Runs `fn` on the blocking pool. Past the thread bound, tasks queue.
  template <class F>
  auto spawn_blocking(F&& fn) -> JoinHandle<detail::TaskResult<F>> {
    return submit_task(std::forward<F>(fn), Pool::blocking);
  }

  // Waits until every spawned task has ended, including tasks spawned by
  // tasks meanwhile. Must not be called from inside a task.
  void wait_idle();
  // False when `token` stopped first.
  bool wait_idle(std::stop_token token);

  // Tasks spawned and not yet ended.
  std::size_t active_tasks() const;
  std::size_t worker_threads() const { return workers_.size(); }
  std::size_t blocking_threads() const;

 private:
  enum class Pool { worker, blocking };
  using Job = std::move_only_function<void()>;

  template <class F>
  auto submit_task(F&& fn, Pool pool) -> JoinHandle<detail::TaskResult<F>> {
    using R = detail::TaskResult<F>;
    auto state = std::make_shared<detail::TaskState<R>>();
    const auto id = register_task(state->stop);
    Job job = [this, id, state, body = std::optional<std::decay_t<F>>(std::forward<F>(fn))]() mutable {
      std::optional<detail::TaskValue<R>> value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          detail::invoke_task(*body, state->stop.get_token());
          value.emplace();
        } else {
          value.emplace(detail::invoke_task(*body, state->stop.get_token()));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // The callable and what it captured go before anyone learns the task ended.
      body.reset();
      state->finish(std::move(value), std::move(failure));
      unregister_task(id);
    };
    enqueue(std::move(job), pool);
    return JoinHandle<R>(std::move(state));
  }

  std::uint64_t register_task(std::stop_source stop);
  void unregister_task(std::uint64_t id);
  void enqueue(Job job, Pool pool);
  void worker_loop();
  void blocking_loop();
  void reap_blocking_threads();

  const RuntimeOptions options_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable_any idle_cv_;
  std::map<std::uint64_t, std::stop_source> tasks_;
  std::uint64_t next_task_id_ = 0;
  bool stopping_ = false;

  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<Job> worker_queue_;
  bool workers_exit_ = false;
  std::vector<std::thread> workers_;

  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_cv_;
  std::deque<Job> blocking_queue_;
  std::size_t blocking_idle_ = 0;
  bool blocking_exit_ = false;
  std::map<std::thread::id, std::thread> blocking_threads_;
  std::vector<std::thread> blocking_exited_;
};

}  // namespace nimbrel
