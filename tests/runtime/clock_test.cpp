/*
 * Tests the two clocks: a manual one, whose time moves only when a test advances it, and the real
 * one. The usual pattern is to start a sleeper thread, wait until the clock has registered it,
 * then advance time or request a stop. Skipping the middle step would let time move before the
 * sleeper has fixed its deadline. Sleeps return true when the deadline was reached and false when
 * cancelled.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/cancel.h"
#include "test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, LongSleepEndsExactlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  // Starts at -1 so that a sleep still running differs from one that was cancelled (0) or
  // completed (1).
  std::atomic<int> outcome{-1};
  std::jthread sleeper([&] { outcome = clock.sleep_for(43200s) ? 1 : 0; });

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One second short of the 43200 s deadline, so the sleeper must still be registered and have no
  // outcome.
  clock.advance(43199s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(outcome.load(), -1);

  clock.advance(1s);
  // Checked before the join: advance itself takes an expired sleeper off the count, without
  // waiting for its thread to run.
  EXPECT_EQ(clock.sleepers(), 0u);
  sleeper.join();
  EXPECT_EQ(outcome.load(), 1);
}

// The stepping relies on advance removing the expired sleeper from the count. Otherwise
// wait_for_sleepers(1) could be satisfied by the previous sleep and the next advance would come
// too early.
TEST(ManualClock, LoopThatSleepsRepeatedlyIsDrivenStepByStep) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  std::jthread loop([&](std::stop_token token) {
    while (true) {
      ++rounds;
      if (!clock.sleep_for(rounds == 1 ? 900s : 43200s, token)) return;
    }
  });
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(rounds.load(), expected);
    // Matches the sleep the loop is in: 900 s in round 1, 43200 s from then on. Three advances
    // therefore leave the loop asleep in round 4.
    clock.advance(expected == 1 ? 900s : 43200s);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds.load(), 4);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelledSleepReturnsFalseWithoutTimeMoving) {
  ManualClock clock;
  std::stop_source stop;
  std::atomic<int> outcome{-1};
  std::jthread sleeper([&] { outcome = sleep_for(clock, 5s, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, WallTimeMovesWithAdvanceAndJumpsAlone) {
  ManualClock clock;
  const auto wall = clock.system_now();
  const auto steady = clock.steady_now();
  clock.advance(90s);
  EXPECT_EQ(clock.system_now() - wall, 90s);
  EXPECT_EQ(clock.steady_now() - steady, 90s);

  // Setting the wall time back an hour must leave steady time at 90 s past its start, so deadlines
  // are unaffected by a wall clock change.
  clock.set_system_now(wall - 3600s);
  EXPECT_EQ(clock.system_now(), wall - 3600s);
  EXPECT_EQ(clock.steady_now() - steady, 90s);
}

// Nobody advances this clock, so any call that really slept would hang the test.
TEST(ManualClock, ElapsedDeadlineAndStoppedTokenReturnAtOnce) {
  ManualClock clock;
  EXPECT_TRUE(clock.sleep_until(clock.steady_now()));
  EXPECT_TRUE(clock.sleep_for(0ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ConditionWaitSeesPredicateBeforeDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool flag = false;
  std::atomic<int> status{-1};
  // The 10 s limit can never expire because time stands still, so only the predicate can end this
  // wait.
  std::jthread waiter([&] {
    std::unique_lock lock(mutex);
    status = static_cast<int>(clock.wait_for(lock, cv, 10s, {}, [&] { return flag; }));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  {
    // The flag changes under the waiter's mutex, so the change cannot slip in between its
    // predicate check and its wait.
    std::lock_guard guard(mutex);
    flag = true;
    cv.notify_all();
  }
  waiter.join();
  EXPECT_EQ(status.load(), static_cast<int>(WaitStatus::ready));
}

// The largest hour count does not fit a finer steady clock and is held at the maximum time point;
// a negative delay gives the present, not a time in the past.
TEST(Clock, DeadlineAfterSaturatesInsteadOfOverflowing) {
  ManualClock clock;
  EXPECT_EQ(clock.deadline_after(std::chrono::hours::max()), Clock::SteadyTime::max());
  EXPECT_EQ(clock.deadline_after(-5s), clock.steady_now());
  EXPECT_EQ(clock.deadline_after(5s), clock.steady_now() + 5s);
}

TEST(RealClock, CancelledHourLongSleepReturnsPromptly) {
  std::stop_source stop;
  std::atomic<int> outcome{-1};
  const auto start = std::chrono::steady_clock::now();
  std::jthread sleeper([&] { outcome = real_clock().sleep_for(1h, stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  sleeper.join();
  EXPECT_EQ(outcome.load(), 0);
  // The bound is loose on purpose for slow machines, yet far below the hour that an ignored stop
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(RealClock, ShortSleepCompletes) {
  EXPECT_TRUE(real_clock().sleep_for(1ms));
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // With a predicate that stays false, even a spurious wakeup must lead back to waiting until the
  // time is up.
  EXPECT_EQ(real_clock().wait_for(lock, cv, 1ms, {}, [] { return false; }), WaitStatus::timed_out);
}

}  // namespace
}  // namespace nimbrel
