#include "shake/shake_detector.h"

#include <cstdlib>
#include <limits>

namespace nimbrel {

namespace {

using std::chrono::nanoseconds;

// Milliseconds as nanoseconds; settings too large to represent mean "forever".
nanoseconds from_millis(std::uint64_t ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000);
  if (ms > kMaxMs) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(ms) * 1'000'000);
}

// now - then, never negative.
nanoseconds elapsed(Clock::SteadyTime now, Clock::SteadyTime then) {
  if (now <= then) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(now - then);
}

}  // namespace

ShakeDetector::ShakeDetector(const ShakeDetectorSettings& settings, const Clock& clock)
    : clock_(clock),
      window_(from_millis(settings.window_ms)),
      cooldown_(from_millis(settings.cooldown_ms)),
      reversal_threshold_(settings.reversal_threshold),
      min_displacement_(settings.min_displacement) {}

void ShakeDetector::drop_stale(Clock::SteadyTime now) {
  while (!samples_.empty() && elapsed(now, samples_.front().t) > window_) samples_.pop_front();
}

std::size_t ShakeDetector::reversals() const {
  // Legs are measured between turning points; 64-bit so that far-apart
  // coordinates cannot overflow.
  std::size_t legs = 0;
  const auto count = [&](std::int64_t leg) {
    if (leg >= min_displacement_) ++legs;
  };
  std::int64_t anchor = samples_.front().x;
  int direction = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const std::int64_t prev = samples_[i - 1].x;
    const std::int64_t cur = samples_[i].x;
    if (cur == prev) continue;
    const int d = cur > prev ? 1 : -1;
    if (direction == 0) {
      direction = d;
      continue;
    }
    if (d == direction) continue;
    count(std::llabs(prev - anchor));
    anchor = prev;
    direction = d;
  }
  if (direction != 0) count(std::llabs(samples_.back().x - anchor));
  return legs == 0 ? 0 : legs - 1;
}

bool ShakeDetector::push(std::int32_t x, std::int32_t y) {
  const auto now = clock_.steady_now();
  samples_.push_back(ShakeSample{x, y, now});
  drop_stale(now);
  if (last_trigger_ && elapsed(now, *last_trigger_) < cooldown_) return false;
  if (samples_.size() < 3) return false;
  if (reversals() < reversal_threshold_) return false;
  last_trigger_ = now;
  samples_.clear();
  return true;
}

}  // namespace nimbrel
