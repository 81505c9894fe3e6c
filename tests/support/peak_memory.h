#pragma once
// Peak memory is a figure of the release build: under AddressSanitizer the
// process also holds the allocator's quarantine of freed blocks and the
// shadow memory, so tests leave out their peak checks there (what they check
// besides still runs).
namespace nimbrel::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakMemoryIsMeasurable = false;
#else
inline constexpr bool kPeakMemoryIsMeasurable = true;
#endif

}  // namespace nimbrel::testing
