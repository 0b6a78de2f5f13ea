/*
 * Defines the build's three version texts and joins them into one line; version.h's extern
 * declarations give these const objects external linkage.
 */
#include "version/version.h"

#include "version_strings.h"

namespace ovl::version {

const std::string_view kVersion = OVR_BUILD_VERSION;
const std::string_view kCommit = OVR_BUILD_COMMIT;
const std::string_view kDate = OVR_BUILD_DATE;

std::string Full() {
  std::string line;
  line.append(kVersion).append(" (commit: ").append(kCommit);
  line.append(", built: ").append(kDate).append(")");
  return line;
}

}  // namespace ovl::version
