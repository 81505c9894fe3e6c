/*
 * Tests a bounded channel whose sender and receiver handles can be copied and shared between
 * threads. Sends report failure as the texts full, cancelled or closed, while recv returns an
 * empty optional once the stream has ended. The stream ends when the channel is closed or the last
 * sender is gone, and in both cases queued items come out first. Several tests therefore move a
 * handle into a short inner scope just to destroy it.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

TEST(Channel, FullChannelPushesBack) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_EQ(tx.try_send(3).error(), "full");

  std::stop_source stopped;
  stopped.request_stop();
  // The channel is full and the token already stopped, so the blocking send gives up, and 3 is not
  // queued: the size stays 2.
  EXPECT_EQ(tx.send(3, stopped.get_token()).error(), "cancelled");
  EXPECT_EQ(rx.size(), 2u);

  // A blocked send completes once the receiver makes room; order is kept.
  std::atomic<bool> sent{false};
  // The thread gets its own copy of the sender. Whether it blocks before the first recv or arrives
  // after it, 3 ends up behind 2.
  std::jthread producer([&, tx = tx] {
    EXPECT_TRUE(tx.send(3).has_value());
    sent = true;
  });
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, CloseRefusesSendsButDrainsTheQueue) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  rx.close();
  EXPECT_EQ(tx.send(3).error(), "closed");
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, LastSenderGoneEndsTheStreamAfterQueuedItems) {
  auto [tx, rx] = make_channel<int>(4);
  // A second sender, so destroying tx below does not end the stream.
  auto clone = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_finished());
  // The clone lives in the thread's callable and is destroyed with it, which lets the third recv
  // return empty instead of waiting forever.
  std::jthread last([clone = std::move(clone)]() mutable {
    EXPECT_TRUE(clone.send(2).has_value());
  });
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, BlockedSenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  std::jthread dropper([rx = std::move(rx)]() mutable {
    // The pause gives the main thread time to block in send; the expected error is the same if it
    // has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto gone = std::move(rx);
  });
  EXPECT_EQ(tx.send(2).error(), "closed");
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<int>(8);
  std::atomic<long> total{0};
  std::atomic<int> count{0};
  {
    // The threads are joined when this scope ends, so the totals are read only after all have
    // finished.
    std::vector<std::jthread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, rx = rx] {
        // Each consumer leaves only when every sender is gone, so the test's own tx must be
        // dropped before the join, or the consumers would wait forever.
        while (auto value = rx.recv()) {
          total += *value;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([tx = tx] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(tx.send(i).has_value());
      });
    }
    { auto gone = std::move(tx); }
  }
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each producer sends 1 to 2000, which sums to 2,001,000; four of them give 8,004,000 from 8,000
  // items.
  EXPECT_EQ(total.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Channel, ZeroCapacityActsAsOne) {
  auto [tx, rx] = Channel<int>::make(0);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error(), "full");
}

}  // namespace
}  // namespace nimbrel
