#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ovl {

// Whole seconds since the Unix epoch. Tests pass their own clock where time matters.
using Clock = std::function<int64_t()>;
int64_t SystemNow();

// RFC 3339 to whole seconds in the local time zone: "2025-01-02T03:04:05Z" when the local
// offset is zero, else "2025-01-02T04:04:05+01:00". nullopt stands for the zero instant and
// gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Local(std::optional<int64_t> unix_seconds);

}  // namespace ovl
