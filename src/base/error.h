#pragma once

#include <any>
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "base/expected_compat.h"
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovl {

// An error value: the message the user sees and, when it wraps another error, that cause.
// A wrapping error's message is "<context>: <cause message>"; the cause stays reachable.
// An error may also carry a typed detail (an errno, a service error record) for callers
// that need more than the text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::any detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // "context: cause.message()", keeping `cause` (and carrying `detail`, if given).
  static Error Wrap(std::string_view context, Error cause, std::any detail = {});

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The detail of this error or of the nearest cause that has one of type T, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::any detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures from functions that return Result<T> or Status.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace ovl

// Returns the error of `expr` (a Result or Status) from the enclosing function, if any.
#define OVL_TRY(expr)                                             \
  do {                                                            \
    auto ovl_try_result_ = (expr);                                \
    if (!ovl_try_result_) {                                       \
      return std::unexpected(std::move(ovl_try_result_).error()); \
    }                                                             \
  } while (0)
