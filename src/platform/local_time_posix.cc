/*
 * Splits a Unix time into local calendar fields with localtime_r and takes the offset from
 * tm_gmtoff.
 */
#include "platform/local_time.h"

namespace ovl::clock {

std::optional<LocalTime> ToLocalTime(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  LocalTime local;
  if (localtime_r(&t, &local.fields) == nullptr) return std::nullopt;
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  return local;
}

}  // namespace ovl::clock
