#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

namespace ovl::http {
struct Request;
struct Response;
}  // namespace ovl::http

// The debug log (--debug or OVR_DEBUG): one line per HTTP exchange and per token decision,
// written to a stream the entry point chooses (standard error). Off unless a sink is set.
// Secrets never reach it: bodies are not written, and the values of query and form members
// that carry one are shown as "<redacted>".
namespace ovl::debug {

// Sends debug lines to `out` for the lifetime of the object, then switches them off again.
class ScopedSink {
 public:
  explicit ScopedSink(std::ostream& out);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
};

// True while a sink is set.
bool Enabled();

// Writes "debug: <line>" and a line feed when enabled.
void Log(std::string_view line);

// True when OVR_DEBUG asks for the debug log (set, not empty and not "0").
bool RequestedByEnvironment();

// `url` with the values of secret-carrying query members and any user information replaced
// by "<redacted>".
std::string RedactURL(std::string_view url);

// A form body ("a=1&b=2") with the values of secret-carrying members replaced.
std::string RedactForm(std::string_view body);

// True for query and form member names whose values are secrets (tokens, codes, the PKCE
// verifier, client secrets, passwords).
bool IsSecretName(std::string_view name);

// One exchange: "http: <METHOD> <redacted url> -> <status or failure>, <sent> bytes sent,
// <received> bytes received, <ms> ms", plus the redacted form members of a form post.
// `response` is null when the exchange failed with `failure`.
void LogExchange(const http::Request& request, const http::Response* response,
                 std::string_view failure, std::chrono::steady_clock::time_point started);

}  // namespace ovl::debug
