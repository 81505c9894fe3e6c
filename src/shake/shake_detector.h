#pragma once
// Recognises a side-to-side shake of the pointer from its horizontal travel:
// enough direction reversals, each leg long enough, inside a sliding time
// window, with a pause after every shake. Lives on the listener thread and
// needs no lock.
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
  void drop_stale(Clock::SteadyTime now);
  std::size_t reversals() const;

  const Clock& clock_;
  std::deque<ShakeSample> samples_;
  std::chrono::nanoseconds window_;
  std::chrono::nanoseconds cooldown_;
  std::size_t reversal_threshold_;
  std::int32_t min_displacement_;
  std::optional<Clock::SteadyTime> last_trigger_;
};

}  // namespace nimbrel
