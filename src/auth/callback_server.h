#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

// The loopback side of the browser login: where the authorization server sends the
// browser back, and the small server that waits there for it.
namespace ovl::auth {

// Where the callback server listens and which path it answers.
struct CallbackTarget {
  std::string address;      // host and port as written in the URI, for messages
  std::string host;         // without IPv6 brackets, for binding
  std::optional<int> port;  // absent when the URI names none
  std::string path;         // percent-decoded
};

// Parses an "http://host:port/path" redirect URI. A URI without a port parses (listening
// then fails with "missing port in address"). Fails with `parse "<uri>": <why>`.
Result<CallbackTarget> ParseRedirectURI(const std::string& uri);

// Listens on the host and port of `redirect_uri` until the first report of a request to its
// path or until `wait` has passed, then shuts the server down and waits for its handlers.
// Returns the code; fails with the URI parse or listen failure ("listen tcp <address>:
// <reason>"), "oauth error: <error>", "no code in callback", "state mismatch" or "timeout
// waiting for authentication".
Result<std::string> WaitForCallback(const std::string& redirect_uri,
                                    const std::string& expected_state,
                                    std::chrono::milliseconds wait);

}  // namespace ovl::auth
