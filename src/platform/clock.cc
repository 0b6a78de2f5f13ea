/*
 * Reads the system clock in whole seconds and renders such counts as local time, adding the zone
 * suffix from the converted time's offset.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace ovl {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339Local(std::optional<int64_t> unix_seconds) {
  if (!unix_seconds) return "0001-01-01T00:00:00Z";
  const std::optional<clock::LocalTime> local = clock::ToLocalTime(*unix_seconds);
  // A count that cannot be converted gets the same text as nullopt.
  if (!local) return "0001-01-01T00:00:00Z";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local->fields);
  std::string out(buf, n);
  const long offset = local->utc_offset_seconds;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart, so hours and minutes come from a positive number: -12600 gives 3
    // and 30, hence "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                  (abs % 3600) / 60);
    out.append(zone);
  }
  return out;
}

}  // namespace ovl
