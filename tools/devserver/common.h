#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/encoding.h"

// Pieces shared by the parts of the stand-in server: the reply record that handlers return,
// random values, digests and time formatting.
namespace ovl::devserver {

// Unix time in milliseconds. The server takes one so tests can move time.
using MillisClock = std::function<int64_t()>;
int64_t SystemMillis();

// What a handler answers. `location` is sent as the Location header when not empty.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;
};

// {"error": error, "message": message}, as the memory service reports failures.
Reply ServiceError(int status, std::string_view error, std::string_view message);
// {"error": error, "error_description": description}, the OAuth error record.
Reply OAuthError(int status, std::string_view error, std::string_view description);
// A plain-text answer, as the authorization page shows its refusals.
Reply TextReply(int status, std::string_view text);

// `count` bytes from OpenSSL's CSPRNG. Aborts the process when the source fails: no value
// is ever made from bytes that were not drawn.
std::string RandomBytes(size_t count);
using encoding::Hex;
// The raw SHA-256 digest of `text`.
std::string Sha256(std::string_view text);

// "2025-01-02T03:04:05Z" for whole seconds since the Unix epoch, in UTC.
std::string FormatRFC3339UTC(int64_t unix_seconds);

}  // namespace ovl::devserver
