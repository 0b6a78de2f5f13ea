#include "platform/local_time.h"
#include "platform/win32.h"

namespace ovl::clock {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

int64_t TicksOf(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

}  // namespace

// The system's time zone (as the Windows settings have it), not the TZ variable that the C
// runtime would read. SystemTimeToTzSpecificLocalTime rather than its ...Ex form, which
// wine does not have.
std::optional<LocalTime> ToLocalTime(int64_t unix_seconds) {
  constexpr int64_t kMax = (INT64_MAX - kEpochDifference) / kTicksPerSecond;
  if (unix_seconds < -kEpochDifference / kTicksPerSecond || unix_seconds > kMax) {
    return std::nullopt;
  }
  const int64_t ticks = unix_seconds * kTicksPerSecond + kEpochDifference;
  FILETIME utc_file{static_cast<DWORD>(ticks),
                    static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utc_file, &utc)) return std::nullopt;
  TIME_ZONE_INFORMATION zone{};
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
  if (!SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) return std::nullopt;
  FILETIME local_file{};
  if (!SystemTimeToFileTime(&local, &local_file)) return std::nullopt;
  LocalTime out;
  out.utc_offset_seconds = static_cast<long>((TicksOf(local_file) - ticks) / kTicksPerSecond);
  std::tm& f = out.fields;
  f.tm_year = local.wYear - 1900;
  f.tm_mon = local.wMonth - 1;
  f.tm_mday = local.wDay;
  f.tm_hour = local.wHour;
  f.tm_min = local.wMinute;
  f.tm_sec = local.wSecond;
  f.tm_wday = local.wDayOfWeek;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = local.wYear;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  f.tm_yday = kDaysBefore[f.tm_mon] + f.tm_mday - 1 + (leap && f.tm_mon > 1 ? 1 : 0);
  // Daylight saving time when the offset differs from the zone's standard one.
  const long standard = -(zone.Bias + zone.StandardBias) * 60L;
  f.tm_isdst = out.utc_offset_seconds != standard ? 1 : 0;
  return out;
}

}  // namespace ovl::clock
