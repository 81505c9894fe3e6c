/*
 * Splits a time point into a UTC date, a time of day and the nanoseconds left over, using the
 * chrono calendar types, and prints the parts with fmt.
 */
#include "base/time_text.h"

#include <fmt/core.h>

namespace nimbrel {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Floor division keeps times before 1970 on the right day and second.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  // Never negative, as day is floored: half a second before 1970 gives day -1 and 23:59:59.5.
  const auto since_midnight = floor<nanoseconds>(when - day);
  const hh_mm_ss<nanoseconds> clock{since_midnight};
  const long long nanos = clock.subseconds().count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(),
                                clock.seconds().count());
  // Tests the coarsest unit first: 250'000'000 ns divides by a million and prints as .250.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

}  // namespace nimbrel
