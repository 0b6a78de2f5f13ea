/*
 * Sends HTTP requests over a reusable libcurl handle and supplies the escaping, form and header
 * helpers that go with it. A request passes through Client::Do, which builds the header list,
 * configures the handle and runs the transfer, while two callbacks fill the Response piece by
 * piece. Only a transfer that breaks down is a failure: an answer such as 404 comes back as a
 * normal Response with that status. PostForm encodes its fields and hands over to Do, and
 * ParseQuery takes apart the format that EncodeForm writes.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/debug_log.h"
#include "base/encoding.h"

namespace ovl::http {
namespace {

// Loopback is never sent through a proxy, whatever the environment says.
constexpr std::string_view kLoopbackNoProxy = "127.0.0.1,localhost,::1";

// curl_global_init is not thread-safe on its own; a function-local static makes the first
// client do it exactly once. It is never undone: the process ends first.
void EnsureCurlInit() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// The ranges are spelled out, so the locale has no influence. Bytes from 0x80 up fall outside
// them, which means UTF-8 text is escaped byte by byte: U+00E9 becomes "%C3%A9".
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The high half of the byte comes first: '/' is 0x2F and gives "%2F". The parameter is unsigned
// because a negative char would index outside the digit table.
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

using encoding::EqualsIgnoreCaseASCII;
using encoding::HexDigitValue;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The no-proxy list for curl: the environment's list plus the loopback names. A lone "*"
// (proxy nothing) is kept alone, since curl only honours it as the whole list.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  // The lower-case variable wins; the upper-case one counts only when the first is unset or empty.
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string_view from_env = Trim(env != nullptr ? env : "");
  if (from_env == "*") return "*";
  if (from_env.empty()) return std::string(kLoopbackNoProxy);
  return std::string(from_env) + "," + std::string(kLoopbackNoProxy);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line to a curl header list; false when curl runs out of memory.
bool AppendHeader(Slist& list, const std::string& line) {
  // curl returns the head of the grown list, which contains the old nodes. The old pointer must
  // therefore be released, not freed, before the new head is stored. When the append fails, the
  // list is untouched and still owned by the caller's Slist.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualsIgnoreCaseASCII(h.first, name); });
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  // curl delivers the body in pieces of its own choosing, so each call appends. Returning a number
  // other than the one received would make curl abort the transfer.
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

// Collects the header lines of the final response: a status line starts a new response
// (a redirect hop or an interim 1xx answer), so whatever came before it is dropped.
size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
    // Ignored lines must be reported as consumed too, on this path and those below, or curl stops
    // with a write error.
    return line.size();
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header's value.
    if (!response->headers.empty()) {
      const std::string_view more = Trim(line);
      if (!more.empty()) {
        std::string& value = response->headers.back().second;
        // The folded part is joined with one space: a value "a" followed by the line "  b" becomes
        // "a b". An empty value takes the new text without a leading space.
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return line.size();
  }
  // Only the first colon separates, so "X: a:80" gives the name "X" and the value "a:80".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();  // the blank end-of-headers line
  response->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
  return line.size();
}

}  // namespace

// Gives "404 Not Found" for 404, and just "299" for a code without a known phrase.
std::string Response::StatusLine() const {
  const std::string_view phrase = ReasonPhrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

// curl keeps a pointer to errbuf between requests, so the buffer has to stay at a fixed address as
// long as the handle lives. An easy handle runs one transfer at a time, so two threads must not
// call Do on the same client at once.
struct Client::Impl {
  CURL* curl = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// The curl handle is made by the first request: a client that sends nothing costs nothing
// (libcurl is not even loaded).
Client::Client(std::optional<std::chrono::milliseconds> timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}

Client::~Client() {
  // The handle is cleaned up here, before impl_ and the error buffer inside it are destroyed.
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

Result<Response> Client::Do(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string context = request.method + " " + request.url;
  if (impl_->curl == nullptr) {
    EnsureCurlInit();
    impl_->curl = curl_easy_init();
  }
  CURL* curl = impl_->curl;
  // The stored pointer stays null in this case, so the next request tries to create the handle
  // again.
  if (curl == nullptr) return Fail(context + ": could not create an HTTP handle");

  // Caller headers, then blanks that switch off curl's own additions: no Expect on large
  // bodies, no default Accept and no default form Content-Type. An empty value is sent as
  // "Name;" (curl's spelling for an empty header; "Name:" would remove it).
  Slist headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    // Once an append has failed, ok stays false and the remaining appends are skipped; the one
    // check after the last of them covers all.
    ok = ok && AppendHeader(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && AppendHeader(headers, "Expect:");
  if (!HasHeader(request.headers, "Accept")) ok = ok && AppendHeader(headers, "Accept:");
  if (request.body && !HasHeader(request.headers, "Content-Type")) {
    ok = ok && AppendHeader(headers, "Content-Type:");
  }
  if (!ok) return Fail(context + ": out of memory");

  Response response;
  const std::string no_proxy = NoProxyList();
  // curl may leave the buffer alone when it has no details, and text from an earlier failure would
  // then be reported for this one.
  impl_->errbuf[0] = '\0';

  // Every option is set on every request, so nothing of an earlier request carries over;
  // the handle itself is kept for its connection cache.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  // Puts the handle back to a plain GET after an earlier POST or HEAD. The body options below then
  // turn it into a POST, and CUSTOMREQUEST afterwards changes only the method word. This order
  // matters, because setting HTTPGET later would undo the body.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (request.body) {
    // With an explicit size the body may contain NUL bytes; otherwise curl would measure it with
    // strlen. curl does not copy the data, so request.body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  if (request.method == "HEAD") {
    // HEAD needs NOBODY and not just the method name: curl would otherwise wait for the body that
    // a Content-Length header announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" && !request.body) {
    // Without these two options a POST that has no body would go out as the GET set above.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else if (request.method != "GET" && request.method != "POST") {
    // Methods such as PUT or DELETE replace only the word on the request line; a body, if present,
    // is sent the way a POST sends it.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body) {
    // A GET with a body: keep the method name while curl sends the body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a list of their own, so a Location header cannot lead from a web address
  // to a scheme such as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host that was asked for, in addition to the
  // chain check above.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // 0 means no time limit to curl, so an absent timeout and one of zero milliseconds behave alike.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(impl_->timeout ? impl_->timeout->count() : 0));
  // Keeps curl from using signals for its timeouts, which do not work well in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps a proxy's answer to CONNECT out of the header callback, so only headers from the server
  // itself are collected.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

  const CURLcode code = curl_easy_perform(curl);

  // The pointers handed to curl die with this call: drop them from the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));

  if (code != CURLE_OK) {
    // The buffer usually holds a more specific text than the generic message for the code, so it
    // is preferred when curl filled it.
    const std::string reason =
        impl_->errbuf[0] != '\0' ? std::string(Trim(impl_->errbuf)) : curl_easy_strerror(code);
    debug::LogExchange(request, nullptr, reason, started);
    return Fail(context + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  debug::LogExchange(request, &response, {}, started);
  return response;
}

// The content type is set explicitly because Do switches off the one curl would add by itself.
Result<Response> Client::PostForm(const std::string& url, const Form& form) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(form);
  return Do(request);
}

// Returns views of string literals, so they stay valid for the whole run. Unknown codes give an
// empty view, which StatusLine relies on to leave out the phrase.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Form style: "a b/c" becomes "a+b%2Fc". A literal '+' is escaped as "%2B", so it cannot be
// mistaken for a space when decoded.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Here a space becomes "%20", since '+' stands for itself in a path. '/' is escaped as well, so
// pass one segment at a time and not a whole path.
std::string PathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  Form sorted = form;
  // Sorting by key makes the output independent of the order of different keys, while the stable
  // sort keeps repeated keys in the caller's order: b=2, a=1, b=1 gives "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

// Decodes in one pass and does not look at its own output again, so "%2541" gives "%41" and not
// "A". A '%' without two hex digits after it is copied as it is, so "100%" and "%zz" come through
// unchanged and no input fails.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter 'A'.
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an escaped "%26" or "%3D" inside a value does not act as
// a separator. "a=1&&b" gives a with "1" and b with an empty value; the empty part between the two
// '&' is skipped. Order and repeated keys are kept.
Form ParseQuery(std::string_view query) {
  Form out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), std::string());
    } else {
      // Only the first '=' separates, so "a=b=c" gives the key "a" and the value "b=c".
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       PercentDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

// The first match wins. The view points into `headers` and is valid only while that vector is
// unchanged; a missing header and one with an empty value look the same.
std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCaseASCII(key, name)) return value;
  }
  return {};
}

}  // namespace ovl::http
