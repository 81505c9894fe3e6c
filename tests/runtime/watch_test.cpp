/*
 * Checks a channel that holds one current value: a receiver can read it, ask whether it changed,
 * or wait for a change with an optional token or time limit. Values sent between two looks are not
 * queued, so a test may rely only on the last one.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
  auto [tx, rx] = make_watch<std::string>("idle");
  EXPECT_EQ(rx.borrow(), "idle");
  EXPECT_FALSE(rx.has_changed());
  tx.send("running");
  tx.send("paused");
  tx.send("done");
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), "done");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedWaitsForASendFromAnotherThread) {
  auto [tx, rx] = make_watch<int>(0);
  std::jthread sender([&tx] { tx.send_modify([](int& value) { value += 41; }); });
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), 41);
}

TEST(Watch, UnseenValueIsReportedBeforeClosed) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(7);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(rx.changed().has_value());
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_EQ(rx.changed().error(), "closed");
}

TEST(Watch, CopiesTrackWhatTheyHaveSeenSeparately) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(1);
  // The copy is made while 1 is still unseen, so marking it seen through `rx` must leave it new
  // for the copy.
  auto copy = rx;
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, WaitUntilReturnsTheFirstMatchingValue) {
  auto [tx, rx] = make_watch<int>(0);
  std::jthread sender([&tx] {
    for (int i = 1; i <= 5; ++i) tx.send(i);
  });
  auto value = rx.wait_until([](int v) { return v >= 5; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 5);
}

TEST(Watch, TimedAndCancelledWaits) {
  auto [tx, rx] = make_watch<int>(0);
  ManualClock clock;
  std::jthread mover([&] {
    // Advancing only once the receiver sleeps on the clock ensures its deadline is already set;
    // the 2 s step then lands exactly on the 2000 ms limit without any real waiting.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
  });
  EXPECT_EQ(rx.changed_for(2000ms, {}, clock).error(), "timed out");
  mover.join();

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.changed(stop.get_token()).error(), "cancelled");
  EXPECT_EQ(rx.wait_until([](int v) { return v > 0; }, stop.get_token()).error(), "cancelled");
}

}  // namespace
}  // namespace nimbrel
