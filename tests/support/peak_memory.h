#pragma once
// Peak memory is a figure of the release build: under AddressSanitizer the
// process also holds the allocator's quarantine of freed blocks and the
// shadow memory, so tests leave out their peak checks there (what they check
// besides still runs).
#include <cstdint>
#include <fstream>
#include <string>

namespace nimbrel::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakMemoryIsMeasurable = false;
#else
inline constexpr bool kPeakMemoryIsMeasurable = true;
#endif

// The most memory this process has held since the last reset, in KiB.
inline std::int64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Starts the peak over from what the process holds now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nimbrel::testing
