/*
 * Checks the shake detector by replaying timed pointer moves on a manual clock and comparing the
 * answer to each push. Table cases and boundary tests pin down the leg, window and cooldown rules.
 * A last test runs random paths through both the detector and WalkingDetector, a plain recount of
 * the whole window, and demands equal answers move by move. A leg is a run of x in one direction,
 * and a shake needs one more long enough leg than the reversal threshold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "shake/shake_detector.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;

struct Move {
  // Absolute time on the test's timeline, not the gap since the previous move.
  std::int64_t at_ms;
  std::int32_t x;
  std::int32_t y = 0;
};

// Pushes each move at its time on a manual clock; the answers in order.
std::vector<bool> replay(ShakeDetector& detector, ManualClock& clock, const std::vector<Move>& moves,
                         std::int64_t& now_ms) {
  std::vector<bool> answers;
  for (const auto& m : moves) {
    // The clock only takes steps, so the absolute time is turned into a gap. The caller keeps
    // now_ms between calls, which lets a later replay continue the same timeline: from 200 to 1800
    // it advances 1600 ms. Times must not go backwards.
    clock.advance(milliseconds(m.at_ms - now_ms));
    now_ms = m.at_ms;
    answers.push_back(detector.push(m.x, m.y));
  }
  return answers;
}

std::vector<Move> every(std::int64_t step_ms, std::vector<std::int32_t> xs, std::int64_t start_ms = 0) {
  std::vector<Move> moves;
  for (std::size_t i = 0; i < xs.size(); ++i) moves.push_back({start_ms + static_cast<std::int64_t>(i) * step_ms, xs[i]});
  return moves;
}

struct Case {
  std::string name;
  std::vector<Move> moves;
  // One answer per move, in order. An accepted shake empties the samples, so moves after a true
  // are judged from scratch.
  std::vector<bool> expected;
  ShakeDetectorSettings settings = {};
};

TEST(ShakeDetector, JudgesHorizontalReversalsInsideTheWindow) {
  const std::vector<Case> cases = {
      {"four 40 px legs in 200 ms", every(50, {100, 140, 100, 140, 100}), {false, false, false, false, true}},
      {"20 px swings are too short", every(50, {100, 120, 100, 120, 100, 120, 100}),
       {false, false, false, false, false, false, false}},
      {"a short leg still starts the next one", every(50, {0, 40, 30, 70, 30, 70}),
       {false, false, false, false, false, true}},
      {"repeated values are skipped", every(20, {0, 40, 40, 0, 0, 40, 0}),
       {false, false, false, false, false, false, true}},
      {"one swing every 250 ms never fills the window", every(250, {0, 40, 0, 40, 0, 40, 0, 40}),
       {false, false, false, false, false, false, false, false}},
      {"up and down never shakes",
       {{0, 500, 0}, {50, 500, 100}, {100, 500, 0}, {150, 500, 100}, {200, 500, 0}, {250, 500, 100}},
       {false, false, false, false, false, false}},
      {"a diagonal shake counts its horizontal part",
       {{0, 100, 100}, {50, 140, 140}, {100, 100, 100}, {150, 140, 140}, {200, 100, 100}},
       {false, false, false, false, true}},
      {"threshold 0: any three samples, even standing still", every(10, {5, 5, 5}), {false, false, true},
       ShakeDetectorSettings{0, 600, 2000, 30}},
      {"threshold 1: two legs", every(10, {0, 40, 0}), {false, false, true}, ShakeDetectorSettings{1, 600, 2000, 30}},
      {"legs are measured without overflow at the extremes",
       every(10, {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}), {false, false, false, false, true},
       ShakeDetectorSettings{3, 600, 2000, INT32_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and detector per case, so no cooldown or samples carry over.
    ManualClock clock;
    ShakeDetector detector(c.settings, clock);
    std::int64_t now = 0;
    EXPECT_EQ(replay(detector, clock, c.moves, now), c.expected);
  }
}

TEST(ShakeDetector, SampleExactlyWindowOldIsStillAnalysed) {
  // Three legs fit when the first sample is exactly 600 ms old: x 0 at 0 ms
  // is needed for the fourth leg's count to reach three reversals.
  for (const auto& [last_ms, shakes] : std::vector<std::pair<std::int64_t, bool>>{{600, true}, {601, false}}) {
    SCOPED_TRACE(last_ms);
    ManualClock clock;
    ShakeDetector detector({}, clock);
    std::int64_t now = 0;
    // Legs: 0->40 (first sample), 40->0, 0->40, then 40->0 at the end.
    auto moves = std::vector<Move>{{0, 0}, {200, 40}, {300, 0}, {400, 40}, {last_ms, 0}};
    auto answers = replay(detector, clock, moves, now);
    EXPECT_EQ(answers.back(), shakes);
    // An accepted shake clears the samples; otherwise the four still inside the window stay.
    EXPECT_EQ(detector.samples().size(), shakes ? 0u : 4u);
  }
}

TEST(ShakeDetector, CooldownOnlyRefreshesSamplesThenJudgingResumes) {
  ManualClock clock;
  ShakeDetector detector({}, clock);
  std::int64_t now = 0;
  // This shake is accepted at 200 ms, so the 2000 ms cooldown runs until 2200 ms.
  ASSERT_EQ(replay(detector, clock, every(50, {100, 140, 100, 140, 100}), now).back(), true);
  EXPECT_TRUE(detector.samples().empty());
  ASSERT_TRUE(detector.last_trigger().has_value());

  // A full shake during the cooldown is only recorded.
  auto during = replay(detector, clock, every(50, {0, 40, 0, 40, 0, 40}, 1800), now);
  EXPECT_EQ(during, std::vector<bool>(6, false));
  // Samples older than the window are dropped even while cooling down.
  EXPECT_EQ(detector.samples().front().t, clock.steady_now() - milliseconds(250));

  // 1999 ms after the trigger, the last millisecond of the cooldown.
  auto late = replay(detector, clock, {{2199, 0}}, now);
  EXPECT_FALSE(late.back());
  // At 2200 ms the cooldown is over and the samples of its last 600 ms count.
  auto resumed = replay(detector, clock, {{2200, 40}}, now);
  EXPECT_TRUE(resumed.back());
  EXPECT_TRUE(detector.samples().empty());
}

TEST(ShakeDetector, HugeSettingsDoNotOverflow) {
  ManualClock clock;
  ShakeDetector detector(ShakeDetectorSettings{3, UINT64_MAX, UINT64_MAX, 30}, clock);
  std::int64_t now = 0;
  // The window keeps everything; the first shake works, the cooldown never ends.
  EXPECT_TRUE(replay(detector, clock, every(1000, {0, 40, 0, 40, 0}), now).back());
  EXPECT_FALSE(replay(detector, clock, every(1000, {0, 40, 0, 40, 0, 40, 0}, 10'000'000), now).back());
  // The accepted shake emptied the list, so just the seven later samples are held, and none ages
  // out of so wide a window.
  EXPECT_EQ(detector.samples().size(), 7u);
}

// The rule as stated, walking every sample of the window on every move: the
// detector keeps its counts incrementally and must answer exactly as this.
class WalkingDetector {
 public:
  explicit WalkingDetector(const ShakeDetectorSettings& s) : s_(s) {}

  bool push(std::int32_t x, std::int64_t now_ms) {
    samples_.push_back({x, now_ms});
    // A sample exactly window_ms old stays. The casts need settings that fit in a signed 64-bit
    // number.
    while (!samples_.empty() && now_ms - samples_.front().second > static_cast<std::int64_t>(s_.window_ms))
      samples_.pop_front();
    // Comes after the sample is stored and old ones are dropped, so the window stays current
    // during the cooldown. The cooldown ends at exactly cooldown_ms.
    if (last_ && now_ms - *last_ < static_cast<std::int64_t>(s_.cooldown_ms)) return false;
    if (samples_.size() < 3) return false;
    std::size_t legs = 0;
    // The x where the current leg began.
    std::int64_t anchor = samples_[0].first;
    int direction = 0;
    for (std::size_t i = 1; i < samples_.size(); ++i) {
      const std::int64_t prev = samples_[i - 1].first, cur = samples_[i].first;
      if (cur == prev) continue;
      const int d = cur > prev ? 1 : -1;
      if (direction == 0) {
        direction = d;
        // The first movement only sets the direction; no leg has ended yet.
        continue;
      }
      if (d == direction) continue;
      // A turn ends the leg at prev. A leg that is too short is not counted, but the next one is
      // still measured from its end: in 0, 40, 30, 70 the step back to 30 is skipped and the leg
      // from 30 to 70 counts in full.
      if (std::llabs(prev - anchor) >= s_.min_displacement) ++legs;
      anchor = prev;
      direction = d;
    }
    // The leg still under way counts as soon as it is long enough, without waiting for a turn.
    if (direction != 0 && std::llabs(samples_.back().first - anchor) >= s_.min_displacement) ++legs;
    // Guards the unsigned subtraction when there are no legs.
    const std::size_t reversals = legs == 0 ? 0 : legs - 1;
    if (reversals < s_.reversal_threshold) return false;
    last_ = now_ms;
    samples_.clear();
    return true;
  }

 private:
  ShakeDetectorSettings s_;
  std::deque<std::pair<std::int64_t, std::int64_t>> samples_;
  std::optional<std::int64_t> last_;
};

TEST(ShakeDetector, AnswersAsTheWalkOverEverySampleWould) {
  // Random pointer paths: plateaus, short and long legs, pauses longer than
  // the window, samples leaving the window in the middle of a run.
  const ShakeDetectorSettings settings[] = {{}, {2, 300, 500, 10}, {5, 600, 100, 0}, {1, 50, 0, -5}};
  for (const auto& setting : settings) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " window " << setting.window_ms);
      std::mt19937 rng(seed);
      ManualClock clock;
      ShakeDetector detector(setting, clock);
      WalkingDetector walking(setting);
      std::int64_t now = 0;
      std::int32_t x = 500;
      int shakes = 0;
      for (int i = 0; i < 3000; ++i) {
        // About one gap in ten may reach 699 ms, enough to empty a 600 ms window; the others stay
        // below 40 ms.
        const auto gap = std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? std::int64_t(rng() % 700)
                                                                            : std::int64_t(rng() % 40);
        now += gap;
        clock.advance(milliseconds(gap));
        switch (rng() % 4) {
          case 0: break;  // the same x again
          case 1: x += static_cast<std::int32_t>(rng() % 21) - 10; break;
          default: x += static_cast<std::int32_t>(rng() % 121) - 60; break;
        }
        const bool expected = walking.push(x, now);
        // Stops at the first difference, since after one the two hold different samples and later
        // answers mean nothing.
        ASSERT_EQ(detector.push(x, 0), expected) << "move " << i;
        shakes += expected;
      }
      // Without any shake, two detectors that always said no would agree as well.
      EXPECT_GT(shakes, 0);
    }
  }
}

}  // namespace
}  // namespace nimbrel
