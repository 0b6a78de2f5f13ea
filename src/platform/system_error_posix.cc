#include <cstring>

#include "platform/system_error.h"

namespace ovl {

std::string ErrnoText(int errnum) {
  std::string reason = std::strerror(errnum);
  // Keep abbreviations such as "I/O error" or "EOF" as they are.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace ovl
