/*
 * Checks that spawned tasks run on real threads, hand their result or exception back through a
 * JoinHandle, and end when asked to stop. Tasks that must stay pending wait on a Notifier that no
 * test notifies, so only a stop request releases them. The lambdas capture counters, latches and
 * notifiers by reference, so a test joins its tasks, waits for idle or destroys the runtime before
 * those locals go away.
 */
#include "runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/block_on.h"
#include "runtime/notify.h"
#include "test_support.h"

namespace nimbrel {
namespace {

using testing::eventually;

TEST(Runtime, JoinReturnsEachTasksValue) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(runtime.spawn([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(handles[i].get(), i * i);

  auto text = runtime.spawn_blocking([] { return std::string("blocking"); });
  EXPECT_EQ(block_on(std::move(text)), "blocking");
  EXPECT_EQ(block_on(runtime, [] { return 3; }), 3);
}

TEST(Runtime, RequestStopReachesTheTasksToken) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  Notifier never;
  auto handle = runtime.spawn([&](std::stop_token token) { return never.wait(token); });
  EXPECT_FALSE(handle.is_finished());
  handle.request_stop();
  EXPECT_FALSE(handle.get());
}

TEST(Runtime, WaitIdleCoversTasksSpawnedByTasks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  // Each of the 5 outer tasks adds one itself and one through its nested blocking task, so 10
  // shows that wait_idle also waited for work that was spawned while it was already waiting.
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    // Dropped handles: the tasks run on unobserved.
    (void)runtime.spawn([&] {
      (void)runtime.spawn_blocking([&] { ++done; });
      ++done;
    });
  }
  runtime.wait_idle();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(runtime.active_tasks(), 0u);
}

TEST(Runtime, BlockingPoolGrowsForTasksThatWaitOnEachOther) {
  constexpr int kTasks = 12;
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 32});
  std::latch all_started(kTasks);
  std::vector<JoinHandle<void>> handles;
  // Each task waits until all are running at once, so this only finishes if
  // the pool really gives each its own thread.
  for (int i = 0; i < kTasks; ++i) handles.push_back(runtime.spawn_blocking([&] { all_started.arrive_and_wait(); }));
  for (auto& handle : handles) handle.join();
  EXPECT_GE(runtime.blocking_threads(), static_cast<std::size_t>(kTasks));
}

TEST(Runtime, BlockingPoolQueuesBeyondItsBound) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 2});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 20; ++i) {
    handles.push_back(runtime.spawn_blocking([&] {
      const int now = ++running;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen` with the current
      // maximum, so the loop ends once this thread's count is stored or another thread has
      // recorded one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    }));
  }
  for (auto& handle : handles) handle.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(runtime.blocking_threads(), 2u);
}

TEST(Runtime, DestructionStopsAndJoinsEveryTask) {
  std::atomic<int> stopped{0};
  JoinHandle<void> handle;
  // Declared before the runtime's inner scope, so both tasks can still use it while the runtime's
  // destructor stops and joins them.
  Notifier never;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    handle = runtime.spawn([&](std::stop_token token) {
      if (!never.wait(token)) ++stopped;
    });
    (void)runtime.spawn_blocking([&](std::stop_token token) {
      if (!never.wait(token)) ++stopped;
    });
    // Both tasks must be waiting before the scope ends; otherwise the destructor could meet a task
    // that has not started, and the count of 2 would prove nothing about waking waiters.
    ASSERT_TRUE(eventually([&] { return never.waiter_count() == 2; }));
  }
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_TRUE(handle.is_finished());
}

TEST(Runtime, ExceptionFromATaskSurfacesAtGet) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto handle = runtime.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(handle.get(), std::runtime_error);
  // The worker survives.
  EXPECT_EQ(runtime.spawn([] { return 1; }).get(), 1);
}

TEST(JoinHandle, CancellableJoinLeavesTheTaskRunning) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  Notifier never;
  auto handle = runtime.spawn([&](std::stop_token token) { never.wait(token); });
  std::stop_source give_up;
  // The token is already stopped when join sees it, so join gives up with false instead of
  // blocking on a task that would not end by itself.
  give_up.request_stop();
  EXPECT_FALSE(handle.join(give_up.get_token()));
  EXPECT_FALSE(handle.is_finished());
  handle.request_stop();
  handle.join();
  EXPECT_TRUE(handle.is_finished());
}

}  // namespace
}  // namespace nimbrel
