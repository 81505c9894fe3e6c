/*
 * Exercises race, which runs two callables with a stop token each and returns a variant whose
 * index names the winner, and LinkedStopSource, which passes a stop from parent to child. A
 * Notifier that nobody notifies serves as the side that can only end by being stopped. If race
 * failed to stop its loser, these tests would hang instead of failing an expectation.
 */
#include "runtime/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/notify.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// One side finishes at once, the other waits until it is stopped; the table
// flips which side is which.
struct RaceCase {
  bool first_is_fast;
};

class RaceTest : public ::testing::TestWithParam<RaceCase> {};

// The slow side records its own progress in two atomics, since it runs concurrently with the
// test's reads. Running both orders shows that the index follows the position of the argument, not
// the order of finishing.
TEST_P(RaceTest, FirstToFinishWinsAndTheLoserIsStoppedAndJoined) {
  Notifier never;
  std::atomic<bool> loser_stopped{false};
  std::atomic<bool> loser_running{false};
  auto fast = [](std::stop_token) { return std::string("answer"); };
  auto slow = [&](std::stop_token token) {
    loser_running = true;
    // A false result means the wait ended through the token, the only way it can end here.
    if (!never.wait(token)) loser_stopped = true;
    loser_running = false;
    return std::string("late");
  };
  if (GetParam().first_is_fast) {
    auto outcome = race(fast, slow);
    // ASSERT stops the test before std::get, which would throw on the wrong alternative.
    ASSERT_EQ(outcome.index(), 0u);
    EXPECT_EQ(std::get<0>(outcome), "answer");
  } else {
    auto outcome = race(slow, fast);
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<1>(outcome), "answer");
  }
  // The loser has ended by the time race returns.
  EXPECT_FALSE(loser_running.load());
  EXPECT_TRUE(loser_stopped.load());
}

INSTANTIATE_TEST_SUITE_P(BothOrders, RaceTest, ::testing::Values(RaceCase{true}, RaceCase{false}));

// The outer token is stopped before the race starts, so neither wait can last. Which side is
// reported first is left open; the value is checked only if side 0 won, and must then be false for
// a cancelled wait.
TEST(Race, OuterCancellationStopsBothSides) {
  Notifier never;
  std::stop_source outer;
  outer.request_stop();
  auto outcome = race([&](std::stop_token token) { return never.wait(token); },
                      [&](std::stop_token token) { never.wait(token); }, outer.get_token());
  if (outcome.index() == 0) {
    EXPECT_FALSE(std::get<0>(outcome));
  }
}

TEST(Race, SleepAgainstAnAnswerOnTheManualClock) {
  ManualClock clock;
  Notifier answer;
  // Time moves only after the sleep is registered. Advancing earlier would put the sleeper's
  // deadline at 2 s, and nothing would ever reach it.
  std::jthread mover([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  });
  // The answer never comes; the 1 s limit wins.
  auto outcome = race([&](std::stop_token token) { return sleep_for(clock, 1s, token); },
                      [&](std::stop_token token) { return answer.wait(token); });
  ASSERT_EQ(outcome.index(), 0u);
  EXPECT_TRUE(std::get<0>(outcome));
}

TEST(Race, ExceptionFromTheWinnerIsRethrown) {
  Notifier never;
  // The explicit int return type is needed because a body that only throws would deduce void. The
  // other side waits without end, so it must be stopped before the exception can leave race.
  EXPECT_THROW(race([](std::stop_token) -> int { throw std::runtime_error("bad"); },
                    [&](std::stop_token token) { return never.wait(token); }),
               std::runtime_error);
}

TEST(LinkedStopSource, StopsWithItsParentButNotTheOtherWay) {
  std::stop_source parent;
  LinkedStopSource child(parent.get_token());
  LinkedStopSource sibling(parent.get_token());
  // Stopping one child must reach neither the parent nor the sibling; the later stop of the parent
  // then reaches the sibling through its token.
  child.request_stop();
  EXPECT_TRUE(child.stop_requested());
  EXPECT_FALSE(parent.stop_requested());
  EXPECT_FALSE(sibling.stop_requested());
  parent.request_stop();
  EXPECT_TRUE(sibling.get_token().stop_requested());
}

}  // namespace
}  // namespace nimbrel
