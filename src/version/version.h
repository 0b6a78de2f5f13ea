#pragma once

#include <string>
#include <string_view>

namespace ovl::version {

// Set by the build: the release, the source revision and the build time (RFC 3339, UTC).
extern const std::string_view Version;
extern const std::string_view Commit;
extern const std::string_view Date;

// "<Version> (commit: <Commit>, built: <Date>)"
std::string Full();

}  // namespace ovl::version
