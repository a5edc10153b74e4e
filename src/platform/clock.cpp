/*
 * Reads the system clock as milliseconds since 1970 and turns such a count into UTC text by
 * integer arithmetic alone. The count is split into days and seconds of the day, and milliseconds
 * are dropped.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>

namespace platform {

std::int64_t wallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utcTimestamp(std::int64_t millis) {
  // Floor division, so that a time before 1970 falls in the second it belongs to.
  std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  // Floored as well, which keeps inDay within 0 to 86399: -1 ms gives second -1, day -1 and inDay
  // 86399, printed as 1969-12-31T23:59:59Z.
  std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  const std::int64_t inDay = seconds - days * 86400;
  // Civil date from days since 1970 (the proleptic Gregorian calendar, 400-year eras).
  days += 719468;
  // Taking off 146096 first makes the division floor for negative days, so dayOfEra is never
  // negative.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Years here start on 1 March, which puts the leap day last. 1 January 1970 has dayOfYear 306
  // and monthIndex 10, hence month 1 and one year added.
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                static_cast<long long>(inDay % 60));
  return text;
}

}  // namespace platform
