/*
 * Checks the text that format_rfc3339_utc makes of a system clock time: fractions of different
 * precision, then a leap day, the turn of a year and times at and before 1970.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using namespace std::chrono;

TEST(TimeText, Rfc3339UtcUsesTheShortestExactFraction) {
  const auto base = sys_days{year{2025} / March / 1} + 9h + 15min + 30s;
  struct Case {
    // The nanosecond cases convert to this type without a cast only where the system clock counts
    // nanoseconds.
    system_clock::duration past_second;
    std::string_view text;
  };
  // Fractions have 0, 3, 6 or 9 digits: 123456700ns does not fit in six, so it is written with
  // nine, zeros included.
  const Case cases[] = {
      {0ns, "2025-03-01T09:15:30+00:00"},
      {500ms, "2025-03-01T09:15:30.500+00:00"},
      {250ms, "2025-03-01T09:15:30.250+00:00"},
      {1ms, "2025-03-01T09:15:30.001+00:00"},
      {123456us, "2025-03-01T09:15:30.123456+00:00"},
      {1us, "2025-03-01T09:15:30.000001+00:00"},
      {123456700ns, "2025-03-01T09:15:30.123456700+00:00"},
      {1ns, "2025-03-01T09:15:30.000000001+00:00"},
      {999999999ns, "2025-03-01T09:15:30.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(base + c.past_second), c.text);
  }
}

TEST(TimeText, Rfc3339UtcCalendarEdges) {
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(sys_days{year{2024} / February / 29} + 23h + 59min + 59s),
            "2024-02-29T23:59:59+00:00");
  // 86399s + 1s is a full day, so the date rolls over.
  EXPECT_EQ(format_rfc3339_utc(sys_days{year{1999} / December / 31} + 86399s + 1s),
            "2000-01-01T00:00:00+00:00");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
}  // namespace nimbrel
