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

void ShakeDetector::add(const ShakeSample& sample) {
  const std::uint64_t number = front_number_ + samples_.size();
  if (samples_.empty()) {
    run_start_ = number;
    direction_ = 0;
  } else if (const std::int32_t last = samples_.back().x; sample.x != last) {
    const int d = sample.x > last ? 1 : -1;
    if (direction_ != 0 && d != direction_) {
      // The run that ends here is a turning point; the leg from the previous
      // one is now complete.
      if (!turns_.empty() && counts(std::llabs(std::int64_t{last} - turns_.back().x))) ++long_inner_legs_;
      turns_.push_back(Turn{run_start_, last});
    }
    direction_ = d;
    run_start_ = number;
  }
  samples_.push_back(sample);
}

void ShakeDetector::drop_front() {
  samples_.pop_front();
  ++front_number_;
  if (samples_.empty()) {
    reset();
    return;
  }
  // A run that now starts the window is no turn: the first movement sets the
  // direction. Its leg to the next turn becomes the first leg.
  while (!turns_.empty() && turns_.front().first <= front_number_) {
    const std::int32_t x = turns_.front().x;
    turns_.pop_front();
    if (!turns_.empty() && counts(std::llabs(std::int64_t{turns_.front().x} - x))) --long_inner_legs_;
  }
  if (run_start_ <= front_number_) direction_ = 0;  // only equal values are left
}

void ShakeDetector::reset() {
  turns_.clear();
  long_inner_legs_ = 0;
  direction_ = 0;
}

void ShakeDetector::drop_stale(Clock::SteadyTime now) {
  while (!samples_.empty() && elapsed(now, samples_.front().t) > window_) drop_front();
}

std::size_t ShakeDetector::reversals() const {
  // Legs are measured between turning points; 64-bit so that far-apart
  // coordinates cannot overflow.
  if (direction_ == 0) return 0;
  const std::int64_t first = samples_.front().x;
  const std::int64_t last = samples_.back().x;
  std::size_t legs = 0;
  if (turns_.empty()) {
    legs = counts(std::llabs(last - first)) ? 1 : 0;
  } else {
    legs = long_inner_legs_;
    if (counts(std::llabs(std::int64_t{turns_.front().x} - first))) ++legs;
    if (counts(std::llabs(last - turns_.back().x))) ++legs;
  }
  return legs == 0 ? 0 : legs - 1;
}

bool ShakeDetector::push(std::int32_t x, std::int32_t y) {
  const auto now = clock_.steady_now();
  add(ShakeSample{x, y, now});
  drop_stale(now);
  if (last_trigger_ && elapsed(now, *last_trigger_) < cooldown_) return false;
  if (samples_.size() < 3) return false;
  if (reversals() < reversal_threshold_) return false;
  last_trigger_ = now;
  front_number_ += samples_.size();
  samples_.clear();
  reset();
  return true;
}

}  // namespace nimbrel
