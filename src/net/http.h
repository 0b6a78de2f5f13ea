#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ovl::http {

// Overall limit of one exchange with the memory service or the authorization server.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Largest answer body a request takes unless it asks for another limit. Header lines are
// limited apart, to 256 KiB.
inline constexpr size_t kDefaultMaxResponseBytes = size_t{1} << 20;

// Redirects followed at most by a request that follows them.
inline constexpr int kMaxRedirects = 5;

// What a request does with a redirect answer (3xx with a Location).
enum class Redirects {
  kNever,       // the answer is returned as it is; nothing is sent to the Location
  kSameOrigin,  // followed while scheme, host and port stay those of the request; a redirect
                // to another origin fails and sends nothing there
};

using Header = std::pair<std::string, std::string>;
using Form = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST or DELETE (any method is sent as given)
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent only when present
  Redirects redirects = Redirects::kNever;
  // An answer with a larger body (or more than 256 KiB of header lines) fails with
  // "response too large" without reading the rest.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // When set, the body of a 200 answer is given to it piece by piece as it arrives, counted
  // against the same limit, and not kept in the Response (the body of any other answer is
  // kept as usual). Returning false ends the transfer: the request fails.
  std::function<bool(std::string_view piece)> body_pieces = {};
};

struct Response {
  int status = 0;
  std::string body;
  std::vector<Header> headers;  // names as received
  size_t streamed_bytes = 0;    // body bytes given to Request::body_pieces instead of `body`
  // "200 OK": the code and our reason phrase (just the code when it has no phrase).
  std::string StatusLine() const;
};

// What several clients of one program share so that they do not each repeat the same work:
// the TLS sessions (a client connecting to a server another one has already talked to
// resumes that session instead of making a full handshake) and the resolved host names.
// A session is resumed only for the same host, port and TLS settings. The clients may run
// on different threads; each keeps its own handle and connection. So that clients starting
// together have a session to resume, the first exchange with an https server is made by one
// of them alone; the others wait for its end (at most their time limit). Made before the clients,
// it costs nothing until one of them sends a request.
class SharedSession {
 public:
  SharedSession();
  ~SharedSession();
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  struct Impl;  // defined where it is used, with libcurl's types

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// An HTTP client. One curl handle is kept per client and reused, so consecutive requests
// share a connection. TLS certificates and host names are always verified; the trusted CAs
// are the system's, or those named by CURL_CA_BUNDLE or SSL_CERT_FILE (a bundle) and
// SSL_CERT_DIR (a directory; Windows' own TLS takes no directory, so there it is not read)
// when set as the client is made. Redirects are followed only as the
// request says. Proxies come from the environment, but loopback (127.0.0.0/8, ::1, localhost) is
// never proxied. Every request carries "User-Agent: ovr/<version>"; beyond that only the given
// headers are sent (no Expect, no default Accept).
class Client {
 public:
  // `timeout`: limit for each whole exchange (connect, request, redirects followed, body);
  // none when absent.
  explicit Client(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Fails when nothing usable came back:
  // "<METHOD> <url>: <reason>" (connection refused, time-out, bad address, "response too
  // large", "redirect to another origin not followed: <status line> to <location>",
  // "too many redirects", "loading libcurl.so.4: <reason>; install libcurl4", ...).
  Result<Response> Do(const Request& request);

  // From now on the client takes TLS sessions and resolved names from `session`, and adds its
  // own to it. Not to be called while a request of this client is under way.
  void ShareSession(std::shared_ptr<SharedSession> session);

  // From now on an exchange of this client ends within a moment of `*cancel` becoming true
  // (read from any thread), failing with "<METHOD> <url>: cancelled"; nullptr, the default,
  // for none. `cancel` must outlive the client's requests.
  void SetCancel(const std::atomic<bool>* cancel);

  // POST of `form` (encoded with EncodeForm) with
  // "Content-Type: application/x-www-form-urlencoded"; redirects are not followed.
  Result<Response> PostForm(const std::string& url, const Form& form);

 private:
  // Do without its debug line.
  Result<Response> Send(const Request& request);
  // Send once the handle is ready: the request and the redirects it follows.
  Result<Response> SendHops(const std::string& context, const Request& request);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads libcurl and sets it up now, on the calling thread, so that a first request made later
// does not wait for it (thirty-odd libraries); a library that cannot be loaded is reported by
// the requests, as without this.
void Preload();

// The reason phrase of an HTTP status ("Not Found", "I'm a teapot"); empty for codes
// without one.
std::string_view ReasonPhrase(int status);

// Query-component escaping: A-Z a-z 0-9 - . _ ~ stay, a space becomes "+", every other
// byte becomes %XX with upper-case hex.
std::string QueryEscape(std::string_view text);

// One URL path segment: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX.
std::string PathEscape(std::string_view text);

// "k1=v1&k2=v2" with the pairs sorted by key (stable for equal keys), keys and values
// query-escaped.
std::string EncodeForm(const Form& form);

// Decodes %XX escapes (and "+" as a space when `plus_is_space`); malformed escapes are kept
// as they are.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// Decodes a query string ("a=1&b=x+y") into its pairs in order; "+" is a space and %XX a
// byte. Malformed escapes are kept as they are.
Form ParseQuery(std::string_view query);

// The Location of a redirect answer (a 3xx other than 304 that names one), or empty.
std::string_view RedirectLocation(const Response& response);

// The value of a response header (case-insensitive name), or empty.
std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace ovl::http
