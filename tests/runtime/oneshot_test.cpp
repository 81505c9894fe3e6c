/*
 * Tests a channel that carries a single value from one sender to one receiver. Either end can
 * vanish first: a dropped sender wakes the receiver with the error closed, and a dropped receiver
 * makes send return false. Waits that give up report cancelled or timed out and leave the channel
 * usable, so the same receiver can wait again.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueAcrossThreads) {
  // A unique_ptr cannot be copied, so this also shows that the value is moved all the way through.
  auto [tx, rx] = make_oneshot<std::unique_ptr<std::string>>();
  std::jthread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<std::string>("yes"))); });
  auto value = rx.recv();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, "yes");
  // The value is handed over once.
  EXPECT_EQ(rx.try_recv().error(), "closed");
}

TEST(Oneshot, DroppingTheSenderWakesTheReceiverWithClosed) {
  auto [tx, rx] = make_oneshot<int>();
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    // Destroyed at the end of the lambda body without having sent, which is what the receiver must
    // notice.
    auto gone = std::move(tx);
  });
  auto result = rx.recv();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "closed");
}

TEST(Oneshot, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, SecondSendIsRefused) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  // Refused even though the first value has not been read yet, and that value is not overwritten.
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.recv().value(), 1);
}

TEST(Oneshot, WaitsEndWithTheirOwnSentences) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), "empty");

  std::stop_source stop;
  // The sender stays alive throughout, so the result must be cancelled and not closed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.recv(stop.get_token()).error(), "cancelled");
  canceller.join();

  ManualClock clock;
  // Waits for recv_for to register its sleep before moving time; the 1 s step equals the 1000 ms
  // limit exactly.
  std::jthread mover([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  });
  EXPECT_EQ(rx.recv_for(1000ms, {}, clock).error(), "timed out");
  mover.join();

  // Still usable after a timed-out or cancelled wait.
  EXPECT_TRUE(tx.send(5));
  // Nobody moves the clock any more, so this returns only because the value is already there.
  EXPECT_EQ(rx.recv_for(1000ms, {}, clock).value(), 5);
}

}  // namespace
}  // namespace nimbrel
