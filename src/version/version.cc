#include "version/version.h"

#include "version_strings.h"

namespace ovl::version {

const std::string_view Version = OVR_BUILD_VERSION;
const std::string_view Commit = OVR_BUILD_COMMIT;
const std::string_view Date = OVR_BUILD_DATE;

std::string Full() {
  std::string line;
  line.append(Version).append(" (commit: ").append(Commit);
  line.append(", built: ").append(Date).append(")");
  return line;
}

}  // namespace ovl::version
