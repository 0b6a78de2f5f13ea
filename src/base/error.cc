#include "base/error.h"

#include <cstring>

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

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message.append(": ").append(cause.message());
  Error wrapped(std::move(message));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace ovl
