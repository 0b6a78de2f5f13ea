#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// What the callback server answers one request with, and what it reports to the wait.
struct CallbackAnswer {
  int status = 200;
  std::string body;                           // text/plain
  std::optional<Result<std::string>> report;  // none: the request changes nothing
};

// The answer to a request for `request_path` (percent-decoded) carrying `code`, `state` and
// `error` (the first value of each, "" when absent), the server waiting at `path` for
// `expected_state`: 404 elsewhere; 400 with no report when the state is not exactly the
// expected one (any local program or page can send a request); else 200, reporting "oauth
// error: <error>", "no code in callback" or the code.
CallbackAnswer AnswerCallback(std::string_view request_path, std::string_view code,
                              std::string_view state, std::string_view error, std::string_view path,
                              std::string_view expected_state);

// Listens on the host and port of `redirect_uri` until a request to its path carries
// `expected_state` or until `wait` has passed, then shuts the server down and waits for its
// handlers. Requests with another state or none are answered 400 and change nothing.
// `serving`, when given, is called on the calling thread once the server is serving, before
// the wait. Returns the code; fails with the URI parse or listen failure ("listen tcp
// <address>: <reason>"), "oauth error: <error>", "no code in callback" or "timeout waiting
// for authentication".
Result<std::string> WaitForCallback(const std::string& redirect_uri,
                                    const std::string& expected_state,
                                    std::chrono::milliseconds wait,
                                    const std::function<void()>& serving = {});

}  // namespace ovl::auth
