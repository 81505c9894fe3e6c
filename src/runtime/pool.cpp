/*
 * Spawned tasks are registered with their stop source, queued as jobs on one of two pools, and
 * unregistered by the job itself once its result is published. The worker pool has a fixed size,
 * while the blocking pool adds threads under load and lets idle ones expire. Tasks, workers and
 * blocking threads each have their own mutex. Shutdown depends on order: tasks must drain first,
 * and only then are the threads told to exit and joined.
 */
#include "runtime/pool.h"

#include <algorithm>

namespace nimbrel {

Runtime::Runtime(RuntimeOptions options) : options_(options) {
  std::size_t count = options_.worker_threads;
  // hardware_concurrency may return 0 when the count is unknown, so the floor of 4 covers that
  // too: 2 gives 4, 16 gives 16.
  if (count == 0) count = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard guard(tasks_mutex_);
    stopping_ = true;
    for (auto& [id, stop] : tasks_) stop.request_stop();
  }
  // Tasks spawned from now on start with their stop already requested, and
  // still run, so every handle gets its result.
  wait_idle();
  {
    std::lock_guard guard(worker_mutex_);
    workers_exit_ = true;
    worker_cv_.notify_all();
  }
  for (auto& worker : workers_) worker.join();
  std::map<std::thread::id, std::thread> remaining;
  {
    std::lock_guard guard(blocking_mutex_);
    blocking_exit_ = true;
    blocking_cv_.notify_all();
    // Taking the whole map leaves an expiring thread nothing to extract, so each thread is joined
    // from exactly one place. The joins wait until the mutex is free, because the threads need it
    // to leave their loop.
    remaining.swap(blocking_threads_);
  }
  for (auto& [id, thread] : remaining) thread.join();
  // Collects threads that expired before the swap and were never reaped.
  reap_blocking_threads();
}

std::uint64_t Runtime::register_task(std::stop_source stop) {
  std::lock_guard guard(tasks_mutex_);
  // Checked under the same mutex that sets stopping_, so a task is either in the map when the
  // destructor walks it or is stopped here.
  if (stopping_) stop.request_stop();
  const auto id = next_task_id_++;
  tasks_.emplace(id, std::move(stop));
  return id;
}

void Runtime::unregister_task(std::uint64_t id) {
  std::lock_guard guard(tasks_mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) idle_cv_.notify_all();
}

void Runtime::wait_idle() {
  std::unique_lock lock(tasks_mutex_);
  idle_cv_.wait(lock, [&] { return tasks_.empty(); });
}

bool Runtime::wait_idle(std::stop_token token) {
  std::unique_lock lock(tasks_mutex_);
  return idle_cv_.wait(lock, token, [&] { return tasks_.empty(); });
}

std::size_t Runtime::active_tasks() const {
  std::lock_guard guard(tasks_mutex_);
  return tasks_.size();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard guard(blocking_mutex_);
  return blocking_threads_.size();
}

void Runtime::enqueue(Job job, Pool pool) {
  if (pool == Pool::worker) {
    std::lock_guard guard(worker_mutex_);
    worker_queue_.push_back(std::move(job));
    worker_cv_.notify_one();
    return;
  }
  reap_blocking_threads();
  std::lock_guard guard(blocking_mutex_);
  blocking_queue_.push_back(std::move(job));
  // Start a thread when the idle ones cannot take every queued job. A new
  // thread registers itself only after we release the mutex.
  if (blocking_queue_.size() > blocking_idle_ && blocking_threads_.size() < options_.max_blocking_threads) {
    std::thread thread([this] { blocking_loop(); });
    const auto id = thread.get_id();
    blocking_threads_.emplace(id, std::move(thread));
  }
  blocking_cv_.notify_one();
}

void Runtime::worker_loop() {
  std::unique_lock lock(worker_mutex_);
  while (true) {
    worker_cv_.wait(lock, [&] { return !worker_queue_.empty() || workers_exit_; });
    // The exit flag alone does not end a worker; queued jobs are run first.
    if (worker_queue_.empty()) return;
    Job job = std::move(worker_queue_.front());
    worker_queue_.pop_front();
    lock.unlock();
    job();
    // Destroys the callable while the mutex is free, so destructors of captured objects cannot
    // block the queue or deadlock on it.
    job = nullptr;
    lock.lock();
  }
}

void Runtime::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  while (true) {
    if (!blocking_queue_.empty()) {
      Job job = std::move(blocking_queue_.front());
      blocking_queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (blocking_exit_) return;
    ++blocking_idle_;
    const bool woken = blocking_cv_.wait_for(lock, options_.blocking_keep_alive,
                                             [&] { return !blocking_queue_.empty() || blocking_exit_; });
    --blocking_idle_;
    if (!woken) {
      // Idle too long: hand our thread object to whoever reaps next. After
      // this nothing here touches the Runtime.
      auto node = blocking_threads_.extract(std::this_thread::get_id());
      if (!node.empty()) blocking_exited_.push_back(std::move(node.mapped()));
      return;
    }
  }
}

void Runtime::reap_blocking_threads() {
  std::vector<std::thread> exited;
  {
    std::lock_guard guard(blocking_mutex_);
    exited.swap(blocking_exited_);
  }
  for (auto& thread : exited) thread.join();
}

}  // namespace nimbrel
