#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UtcTimestamp, CalendarDates) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1798909200000, "2027-01-02T17:00:00Z"},
      {1709251199000, "2024-02-29T23:59:59Z"},  // a leap day
      {951868800000, "2000-03-01T00:00:00Z"},   // after the leap day of a 400-year year
      {4107542400000, "2100-03-01T00:00:00Z"},  // 2100 has no leap day
  };
  for (const Case& c : cases) EXPECT_EQ(utcTimestamp(c.millis), c.text) << c.millis;
}

}  // namespace
}  // namespace platform
