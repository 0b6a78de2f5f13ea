#pragma once

#include <string>
#include <string_view>

namespace ovl::version {

// Set by the build: the release, the source revision and the build time (RFC 3339, UTC).
extern const std::string_view kVersion;
extern const std::string_view kCommit;
extern const std::string_view kDate;

// "<kVersion> (commit: <kCommit>, built: <kDate>)"
std::string Full();

}  // namespace ovl::version
