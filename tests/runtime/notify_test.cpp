/*
 * Tests a notifier that wakes those waiting at the moment of the call and stores nothing for later
 * arrivals. A ticket from listen closes the gap between checking a condition and starting to wait:
 * it marks a point in time, and any notification after that point satisfies the wait. Waits return
 * true when notified and false on timeout or cancellation.
 */
#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Notifier, NotificationWithNobodyWaitingLeavesNoPermit) {
  Notifier notifier;
  ManualClock clock;
  notifier.notify_waiters();

  std::atomic<int> outcome{-1};
  // Starts after the notification, so only the 5 s limit on the manual clock can end it. A stored
  // permit would have made the outcome 1.
  std::jthread late([&] { outcome = notifier.wait_for(5s, {}, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(outcome.load(), -1);
  clock.advance(5s);
  late.join();
  EXPECT_EQ(outcome.load(), 0);
}

TEST(Notifier, WakesEveryCurrentWaiter) {
  Notifier notifier;
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { woken += notifier.wait() ? 1 : 0; });
  // Notifying before all three have registered would leave the late ones waiting forever, and the
  // join below would hang.
  ASSERT_TRUE(eventually([&] { return notifier.waiter_count() == 3; }));
  notifier.notify_waiters();
  // Joins the waiters, so the count of woken threads is final when read.
  waiters.clear();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(Notifier, TicketTakenBeforeTheNotificationIsNotMissed) {
  Notifier notifier;
  const auto ticket = notifier.listen();
  notifier.notify_waiters();
  // Returns although the notification came before the wait began, because the ticket is older than
  // it.
  EXPECT_TRUE(notifier.wait(ticket));
  // A ticket from after the notification waits for the next one.
  EXPECT_FALSE(notifier.wait_for(notifier.listen(), 1ms));
}

TEST(Notifier, CancelledWaitReturnsFalse) {
  Notifier notifier;
  std::stop_source stop;
  std::atomic<int> outcome{-1};
  std::jthread waiter([&] { outcome = notifier.wait(stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return notifier.waiter_count() == 1; }));
  // No notification is ever sent, so the stop is the only thing that can end the wait.
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);
}

}  // namespace
}  // namespace nimbrel
