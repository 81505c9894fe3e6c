#pragma once
// Time points as RFC 3339 text.
#include <chrono>
#include <string>

namespace nimbrel {

// UTC as "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00": the fraction
// is left out on a whole second and otherwise has the fewest of 3, 6 or 9
// digits that show it exactly; the offset is always "+00:00", never "Z".
// Example: 2025-03-01T09:15:30.250+00:00.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace nimbrel
