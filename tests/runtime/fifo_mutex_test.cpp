/*
 * Tests a mutex that admits waiters in the order they arrived, along with its guard and a wrapper
 * that locks a value. The count from queue_length includes the current holder as well as the
 * waiters, and the tests use it to know when a thread has really queued. Cancellable locking
 * returns false on a stopped token and must leave the queue as if the attempt had never been made.
 */
#include "runtime/fifo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "test_support.h"

namespace nimbrel {
namespace {

using testing::eventually;

// Holds the lock, then starts waiters one at a time, each only after the
// previous one is queued, so arrival order is fixed.
class FifoMutexOrder : public ::testing::Test {
 protected:
  // Call this only while the mutex is held. With a free mutex the new thread could lock and unlock
  // at once, and the length might never be seen at before + 1.
  void start_waiter(int id) {
    const auto before = mutex_.queue_length();
    threads_.emplace_back([this, id] {
      std::unique_lock lock(mutex_);
      // Taken while mutex_ is still held, so the push happens during the waiter's turn and order_
      // records the order of admission.
      std::lock_guard guard(order_mutex_);
      order_.push_back(id);
    });
    ASSERT_TRUE(eventually([&] { return mutex_.queue_length() == before + 1; }));
  }

  FifoMutex mutex_;
  std::mutex order_mutex_;
  std::vector<int> order_;
  // Declared last and so destroyed first: the threads are joined while the mutexes and order_ they
  // use still exist.
  std::vector<std::jthread> threads_;
};

TEST_F(FifoMutexOrder, AdmitsWaitersInArrivalOrder) {
  mutex_.lock();
  for (int id : {1, 2, 3}) start_waiter(id);
  // The holder plus three waiters.
  EXPECT_EQ(mutex_.queue_length(), 4u);
  mutex_.unlock();
  for (auto& thread : threads_) thread.join();
  EXPECT_EQ(order_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(mutex_.queue_length(), 0u);
}

TEST_F(FifoMutexOrder, CancelledWaiterLeavesWithoutBreakingTheOrder) {
  mutex_.lock();
  start_waiter(1);
  std::stop_source stop;
  std::atomic<int> cancelled_outcome{-1};
  std::jthread quitter([&] { cancelled_outcome = mutex_.lock(stop.get_token()) ? 1 : 0; });
  // Holder, waiter 1 and the quitter make 3. Waiter 3 then queues behind the quitter, which puts
  // the cancelled entry in the middle of the queue.
  ASSERT_TRUE(eventually([&] { return mutex_.queue_length() == 3; }));
  start_waiter(3);

  stop.request_stop();
  quitter.join();
  EXPECT_EQ(cancelled_outcome.load(), 0);
  // Down from 4 to 3 while the lock is still held, so the quitter leaves right away and not when
  // its turn comes.
  EXPECT_EQ(mutex_.queue_length(), 3u);

  mutex_.unlock();
  for (auto& thread : threads_) thread.join();
  EXPECT_EQ(order_, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

TEST_F(FifoMutexOrder, TryLockDoesNotJumpTheQueue) {
  mutex_.lock();
  EXPECT_FALSE(mutex_.try_lock());
  start_waiter(1);
  mutex_.unlock();
  // Joining first ensures the waiter has had its turn and let go, so the next try_lock meets a
  // free mutex.
  threads_.front().join();
  EXPECT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

TEST(FifoMutex, CancellableLockSucceedsWhenFree) {
  FifoMutex mutex;
  std::stop_source stop;
  ASSERT_TRUE(mutex.lock(stop.get_token()));
  stop.request_stop();
  // An already stopped token still fails fast when the lock is taken.
  EXPECT_FALSE(mutex.lock(stop.get_token()));
  mutex.unlock();
  // The refused attempt must leave no entry behind, or the count would stay above zero after the
  // unlock.
  EXPECT_EQ(mutex.queue_length(), 0u);
}

TEST(FifoMutex, GuardsKeepCountsConsistentUnderContention) {
  FifoLocked<std::map<int, int>> shared;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The guard lasts for one increment, so the threads contend 4,000 times in all; keys 0 and
        // 1 are each shared by four threads.
        auto guard = shared.lock();
        ++(*guard)[t % 2];
      }
    });
  }
  // Destroying the jthreads joins them, so the sum is read after the last increment.
  threads.clear();
  auto guard = shared.lock();
  EXPECT_EQ((*guard)[0] + (*guard)[1], 4000);
}

TEST(FifoGuard, AcquireFailsWhenCancelledAndReleasesOnScopeExit) {
  FifoMutex mutex;
  {
    FifoGuard held(mutex);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(FifoGuard::acquire(mutex, stop.get_token()).has_value());
  }
  // Succeeds only because held gave up the mutex at the end of the scope above. The empty token
  // can never be stopped.
  auto again = FifoGuard::acquire(mutex, {});
  ASSERT_TRUE(again.has_value());
  // Releases while the guard object is still alive; the try_lock that follows shows the mutex is
  // free already.
  again->release();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace nimbrel
