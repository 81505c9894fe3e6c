#pragma once
// Recognises a side-to-side shake of the pointer from its horizontal travel:
// enough direction reversals, each leg long enough, inside a sliding time
// window, with a pause after every shake. Lives on the listener thread and
// needs no lock.
//
// A push costs the same whatever the window holds: the turning points and
// the count of long legs between them are kept up to date as samples enter
// and leave the window, instead of walking every sample on every move.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "runtime/clock.h"

namespace nimbrel {

struct ShakeDetectorSettings {
  std::size_t reversal_threshold = 3;
  std::uint64_t window_ms = 600;
  std::uint64_t cooldown_ms = 2000;
  std::int32_t min_displacement = 30;
};

struct ShakeSample {
  std::int32_t x = 0;
  std::int32_t y = 0;  // kept, never analysed
  Clock::SteadyTime t;
};

class ShakeDetector {
 public:
  // Samples are stamped with `clock`'s monotonic time when they are pushed.
  ShakeDetector(const ShakeDetectorSettings& settings, const Clock& clock);

  // Adds a sample taken now; true when it completes a shake. A shake clears
  // the samples and starts the cooldown.
  bool push(std::int32_t x, std::int32_t y);

  const std::deque<ShakeSample>& samples() const { return samples_; }
  std::optional<Clock::SteadyTime> last_trigger() const { return last_trigger_; }

 private:
  // A turning point: the value of a run of equal samples where the pointer
  // changed direction, and the number of the run's first sample.
  struct Turn {
    std::uint64_t first;
    std::int32_t x;
  };

  void add(const ShakeSample& sample);
  void drop_front();
  void drop_stale(Clock::SteadyTime now);
  void reset();
  bool counts(std::int64_t leg) const { return leg >= min_displacement_; }
  std::size_t reversals() const;

  const Clock& clock_;
  std::deque<ShakeSample> samples_;
  std::uint64_t front_number_ = 0;  // number of samples_.front(); each sample is numbered in order
  std::deque<Turn> turns_;          // turning points inside the window, oldest first
  std::size_t long_inner_legs_ = 0; // legs between consecutive turns that count
  std::uint64_t run_start_ = 0;     // number of the first sample of the newest run of equal values
  int direction_ = 0;               // of the newest movement in the window; 0 when nothing moved
  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds cooldown_;
  std::size_t reversal_threshold_;
  std::int32_t min_displacement_;
  std::optional<Clock::SteadyTime> last_trigger_;
};

}  // namespace nimbrel
