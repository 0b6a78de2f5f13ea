#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace ovl::clock {

// A moment in the local time zone: the calendar fields and the zone's offset from UTC.
struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC positive
};

// `unix_seconds` in the system's local time zone; nullopt when the system cannot say.
std::optional<LocalTime> ToLocalTime(int64_t unix_seconds);

}  // namespace ovl::clock
