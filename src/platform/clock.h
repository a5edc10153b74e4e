#pragma once
// The wall clock, for times kept in stored data and shown to users.

#include <cstdint>
#include <string>

namespace platform {

// Milliseconds since 1970-01-01 UTC.
std::int64_t wallClockMillis();

// "2027-01-02T17:00:00Z": the UTC time of `millis` (since 1970), to the second.
std::string utcTimestamp(std::int64_t millis);

}  // namespace platform
