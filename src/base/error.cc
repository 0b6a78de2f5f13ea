/*
 * Builds an error around another one, joining the two texts.
 */
#include "base/error.h"

namespace ovl {

Error Error::Wrap(std::string_view context, Error cause, std::any detail) {
  std::string message(context);
  // Must come before `cause` is moved from below.
  message.append(": ").append(cause.message());
  Error wrapped(std::move(message), std::move(detail));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace ovl
