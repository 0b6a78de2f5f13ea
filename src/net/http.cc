#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "net/debug_log.h"
#include "platform/dynamic_library.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "version/version.h"

namespace ovl::http {
namespace {

// Loopback is never sent through a proxy, whatever the environment says (CIDR needs curl
// 7.86 or later).
constexpr std::string_view kLoopbackNoProxy = "127.0.0.0/8,::1,localhost";

// Most bytes of header lines taken from one answer (below libcurl's own 300 KiB cut, so
// every oversized answer fails the same way).
constexpr size_t kMaxHeaderBytes = size_t{256} << 10;

// curl_global_init is not thread-safe on its own; a function-local static makes the first
// client do it exactly once. It is never undone: the process ends first.
void EnsureCurlInit() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What escaping writes for a space: "+" in a query, "%20" in a path segment.
enum class Space { kPlus, kPercent };

// `text` with A-Z a-z 0-9 - . _ ~ kept and every other byte as %XX (upper-case hex), but a
// space as `space` says.
std::string Escape(std::string_view text, Space space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && space == Space::kPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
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
  std::string env = env::Variable("no_proxy");
  if (env.empty()) env = env::Variable("NO_PROXY");
  const std::string_view from_env = Trim(env);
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

// What the callbacks of one transfer collect, and why they stopped it early. Nothing may
// be thrown through curl: a callback that fails records why and returns 0, which aborts the
// transfer; Do reports the reason afterwards.
// Spare bytes kept after a body, so that a JSON parser can read it in place.
constexpr size_t kBodyPadding = 64;

struct Sink {
  Response* response = nullptr;
  size_t body_limit = 0;
  size_t body_bytes = 0;
  size_t header_bytes = 0;
  bool too_large = false;
  const char* failure = nullptr;  // what a callback could not do
  const std::atomic<bool>* cancel = nullptr;
  // The taker of a 200 answer's body, the transfer's handle, and whether the answer is
  // one it takes (unknown until the first piece).
  const std::function<bool(std::string_view)>* pieces = nullptr;
  CURL* handle = nullptr;
  std::optional<bool> streaming = std::nullopt;
};

// Called by curl during a transfer (also while it waits): a non-zero answer aborts it.
int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto& sink = *static_cast<const Sink*>(user);
  return sink.cancel != nullptr && sink.cancel->load() ? 1 : 0;
}

// Counts `n` more bytes into `count`; false (and marked) when they do not fit `limit`.
bool Take(Sink& sink, size_t& count, size_t limit, size_t n) {
  if (n > limit - count) {
    sink.too_large = true;
    return false;
  }
  count += n;
  return true;
}

const char* ReasonOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (...) {
    return "failure while reading the answer";
  }
}

constexpr size_t kHugeBodyBytes = size_t{4} << 20;

size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  try {
    if (!Take(sink, sink.body_bytes, sink.body_limit, n)) return 0;
    if (sink.pieces != nullptr) {
      if (!sink.streaming) {
        long status = 0;
        curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
        sink.streaming = status == 200;
      }
      if (*sink.streaming) {
        if (!(*sink.pieces)(std::string_view(data, n))) {
          sink.failure = "the answer was not taken";
          return 0;
        }
        return n;
      }
    }
    std::string& body = sink.response->body;
    if (body.empty()) {
      // An announced length (within the limit) sizes the body at once, with room for a
      // JSON parser's padding after it, so that it is neither regrown nor copied.
      int64_t announced = 0;
      const std::string_view length = FindHeader(sink.response->headers, "Content-Length");
      if (text::ParseInt64(length, announced) && announced > 0 &&
          static_cast<uint64_t>(announced) <= sink.body_limit) {
        body.reserve(static_cast<size_t>(announced) + kBodyPadding);
        // Fewer page faults for a large answer (each costs more than copying its page).
        if (body.capacity() >= kHugeBodyBytes)
          memory::AdviseHugePages(body.data(), body.capacity());
      }
    }
    if (body.capacity() - body.size() < n + kBodyPadding) {
      body.reserve(std::max(body.size() + n + kBodyPadding, body.capacity() * 2));
    }
    body.append(data, n);
    return n;
  } catch (...) {
    sink.failure = ReasonOf(std::current_exception());
    return 0;
  }
}

// Collects the header lines of the final response: a status line starts a new response
// (an interim 1xx answer), so whatever came before it is dropped.
void TakeHeaderLine(Response& response, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    return;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header's value.
    if (!response.headers.empty()) {
      const std::string_view more = Trim(line);
      if (!more.empty()) {
        std::string& value = response.headers.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // the blank end-of-headers line
  response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                std::string(Trim(line.substr(colon + 1))));
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  try {
    if (!Take(sink, sink.header_bytes, kMaxHeaderBytes, n)) return 0;
    TakeHeaderLine(*sink.response, std::string_view(data, n));
    return n;
  } catch (...) {
    sink.failure = ReasonOf(std::current_exception());
    return 0;
  }
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// Scheme, host and port (the scheme's default when none is written), lower case.
std::optional<std::string> OriginOf(CURLU* url) {
  auto scheme = UrlPart(url, CURLUPART_SCHEME);
  auto host = UrlPart(url, CURLUPART_HOST);
  auto port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return encoding::LowerASCII(*scheme + "://" + *host + ":" + *port);
}

// The absolute address of `location` read relative to `base`, and whether it has the same
// origin. Fails when `location` is not a usable address.
struct Target {
  std::string url;
  bool same_origin = false;
};
Result<Target> ResolveRedirect(const std::string& base, std::string_view location) {
  Url url(curl_url());
  if (!url) return Fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return Fail("bad request address");
  }
  const auto from = OriginOf(url.get());
  const std::string where(location);
  if (const CURLUcode set = curl_url_set(url.get(), CURLUPART_URL, where.c_str(), 0);
      set != CURLUE_OK) {
    return Fail(std::string("bad redirect location: ") + curl_url_strerror(set));
  }
  Target target;
  target.url = UrlPart(url.get(), CURLUPART_URL).value_or(where);
  target.same_origin = from && from == OriginOf(url.get());
  return target;
}

// "https://host:port" of an https address (lower case); none for any other.
std::optional<std::string> HttpsOrigin(const std::string& address) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto origin = OriginOf(url.get());
  if (!origin || !origin->starts_with("https://")) return std::nullopt;
  return origin;
}

// A server-given text shown in a message, kept short.
std::string Quoted(std::string_view text) { return text::CutQuote(text); }

}  // namespace

std::string Response::StatusLine() const {
  const std::string_view phrase = ReasonPhrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

// One request as it goes out on one hop of an exchange.
struct Hop {
  std::string method;
  std::string url;
  const std::vector<Header>* headers = nullptr;
  const std::string* body = nullptr;  // none when null
  bool drop_content_type = false;     // the body was dropped by a redirect
};

// The curl share object, made by the first client that needs it (libcurl is loaded by
// then). Each kind of shared data has a lock of its own.
//
// Clients that start together would each make a full handshake before any of them has a
// session to offer, and handshakes made at the same moment with one session often fail to
// resume it. So the first exchange of each client with an https origin is made in turns:
// each one begins once the one before has ended and left its session. Later exchanges do
// not wait.
struct SharedSession::Impl {
  std::mutex making;  // guards `made` and `share`
  bool made = false;
  CURLSH* share = nullptr;  // null when it could not be made: the clients go without
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex gate;  // guards `busy`
  std::condition_variable turn;
  std::map<std::string, bool> busy;  // by origin: a client is making its first exchange

  // Waits (at most `limit`) for the turn to make a first exchange with `origin`; false when
  // the wait ended without it (the caller goes ahead anyway).
  bool TakeTurn(const std::string& origin, std::chrono::milliseconds limit) {
    std::unique_lock lock(gate);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool& taken = busy[origin];
      if (!taken) {
        taken = true;
        return true;
      }
      if (turn.wait_until(lock, until) == std::cv_status::timeout) return false;
    }
  }
  void EndTurn(const std::string& origin) {
    {
      std::lock_guard lock(gate);
      busy[origin] = false;
    }
    turn.notify_all();
  }

  ~Impl() { curl_share_cleanup(share); }

  // std::mutex::lock throws only when the system cannot lock at all; noexcept turns that
  // into the end of the program rather than an exception thrown through libcurl.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    auto& self = *static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self.locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) noexcept {
    auto& self = *static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self.locks[data].unlock();
  }

  CURLSH* Get() {
    std::lock_guard guard(making);
    if (made) return share;
    made = true;
    share = curl_share_init();
    if (share == nullptr) return nullptr;
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;
    }
    return share;
  }
};

SharedSession::SharedSession() : impl_(std::make_unique<Impl>()) {}
SharedSession::~SharedSession() = default;

struct Client::Impl {
  CURL* curl = nullptr;
  // Kept while the handle may use it: ~Client cleans the handle up first.
  std::shared_ptr<SharedSession> session;
  bool attached = true;             // the handle (once made) uses `session`'s share, if any
  std::set<std::string> connected;  // https origins this client has had an exchange with
  std::optional<std::chrono::milliseconds> timeout;
  const std::atomic<bool>* cancel = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Sends one hop and reads its answer, with at most `limit` bytes and `timeout_ms` (0: no
  // limit). `context` starts every failure.
  Result<Response> Perform(const std::string& context, const Hop& hop, size_t limit,
                           long timeout_ms,
                           const std::function<bool(std::string_view)>* pieces = nullptr);
};

// The curl handle is made by the first request: a client that sends nothing costs nothing
// (libcurl is not even loaded).
Client::Client(std::optional<std::chrono::milliseconds> timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}

constexpr long kReceiveBufferBytes = 256L * 1024;

// Makes the curl handle on first use, with the trusted CAs as the environment names them
// (libcurl does not read these variables itself; curl copies the texts).
static CURL* HandleOf(CURL*& curl) {
  if (curl != nullptr) return curl;
  EnsureCurlInit();
  curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  std::string ca_file = env::Variable("CURL_CA_BUNDLE");
  if (ca_file.empty()) ca_file = env::Variable("SSL_CERT_FILE");
  const std::string ca_dir = env::Variable("SSL_CERT_DIR");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir.c_str());
  // Large answers arrive in fewer, larger reads than with the 16 KiB default.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  return curl;
}

Client::~Client() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

void Client::ShareSession(std::shared_ptr<SharedSession> session) {
  // A handle leaves the share it used before that share may go.
  if (impl_->curl != nullptr) {
    curl_easy_setopt(impl_->curl, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  }
  impl_->session = std::move(session);
  impl_->attached = impl_->session == nullptr;
}

void Client::SetCancel(const std::atomic<bool>* cancel) { impl_->cancel = cancel; }

Result<Response> Client::Impl::Perform(const std::string& context, const Hop& hop, size_t limit,
                                       long timeout_ms,
                                       const std::function<bool(std::string_view)>* pieces) {
  // Caller headers, then blanks that switch off curl's own additions: no Expect on large
  // bodies, no default Accept and no default form Content-Type. An empty value is sent as
  // "Name;" (curl's spelling for an empty header; "Name:" would remove it).
  Slist headers;
  bool ok = true;
  for (const auto& [name, value] : *hop.headers) {
    if (hop.drop_content_type && EqualsIgnoreCaseASCII(name, "Content-Type")) continue;
    ok = ok && AppendHeader(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && AppendHeader(headers, "Expect:");
  if (!HasHeader(*hop.headers, "Accept")) ok = ok && AppendHeader(headers, "Accept:");
  if (hop.body != nullptr && !HasHeader(*hop.headers, "Content-Type")) {
    ok = ok && AppendHeader(headers, "Content-Type:");
  }
  if (!ok) return Fail(context + ": out of memory");

  Response response;
  Sink sink{&response, limit};  // the body's limit
  sink.cancel = cancel;
  if (pieces != nullptr && *pieces) {
    sink.pieces = pieces;
    sink.handle = curl;
  }
  if (cancel != nullptr && cancel->load()) return Fail(context + ": cancelled");
  const std::string no_proxy = NoProxyList();
  static const std::string user_agent = "ovr/" + std::string(version::kVersion);
  errbuf[0] = '\0';

  // Every option is set on every request, so nothing of an earlier request carries over;
  // the handle itself is kept for its connection cache.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (hop.body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->data());
  }
  if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST" && hop.body == nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else if (hop.method != "GET" && hop.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET" && hop.body != nullptr) {
    // A GET with a body: keep the method name while curl sends the body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }

  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // Redirects are followed by Do, which decides where a request may go.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An announced body larger than the limit fails before any of it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, cancel != nullptr ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, cancel != nullptr ? &CheckCancel : nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);

  const CURLcode code = curl_easy_perform(curl);

  // The pointers handed to curl die with this call: drop them from the handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));

  if (code == CURLE_ABORTED_BY_CALLBACK && sink.cancel != nullptr && sink.cancel->load()) {
    return Fail(context + ": cancelled");
  }
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail(context + ": response too large");
  }
  if (sink.failure != nullptr) return Fail(context + ": " + sink.failure);
  if (code != CURLE_OK) {
    const std::string reason =
        errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(code);
    return Fail(context + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (sink.streaming.value_or(false)) response.streamed_bytes = sink.body_bytes;
  return response;
}

Result<Response> Client::Do(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  auto result = Send(request);
  if (result) {
    debug::LogExchange(request, &*result, {}, started);
  } else {
    // The reason without the "METHOD url: " it starts with (the log shows the address
    // with its secrets left out).
    std::string_view reason = result.error().message();
    const std::string context = request.method + " " + request.url + ": ";
    if (reason.starts_with(context)) reason.remove_prefix(context.size());
    debug::LogExchange(request, nullptr, reason, started);
  }
  return result;
}

void Preload() {
  if (libraries::OpenCurl()) EnsureCurlInit();
}

Result<Response> Client::Send(const Request& request) {
  const std::string context = request.method + " " + request.url;
  if (auto opened = libraries::OpenCurl(); !opened) return Wrap(context, opened.error());
  if (HandleOf(impl_->curl) == nullptr) return Fail(context + ": could not create an HTTP handle");
  if (!impl_->attached) {
    // Without a share (curl could not make one) the client simply keeps its own sessions.
    if (CURLSH* share = impl_->session->impl_->Get(); share != nullptr) {
      curl_easy_setopt(impl_->curl, CURLOPT_SHARE, share);
    }
    impl_->attached = true;
  }

  if (impl_->session == nullptr) return SendHops(context, request);
  const std::optional<std::string> origin = HttpsOrigin(request.url);
  if (!origin || impl_->connected.contains(*origin)) return SendHops(context, request);
  SharedSession::Impl& shared = *impl_->session->impl_;
  if (!shared.TakeTurn(*origin, impl_->timeout.value_or(kRequestTimeout))) {
    return SendHops(context, request);
  }
  auto result = SendHops(context, request);
  shared.EndTurn(*origin);
  if (result) impl_->connected.insert(*origin);
  return result;
}

Result<Response> Client::SendHops(const std::string& context, const Request& request) {
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      impl_->timeout ? std::optional(Clock::now() + *impl_->timeout) : std::nullopt;

  Hop hop{request.method, request.url, &request.headers, request.body ? &*request.body : nullptr,
          false};
  for (int redirects = 0;; ++redirects) {
    long timeout_ms = 0;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fail(context + ": timed out following redirects");
      timeout_ms = static_cast<long>(left);
    }
    auto response =
        impl_->Perform(context, hop, request.max_response_bytes, timeout_ms, &request.body_pieces);
    if (!response) return response;
    const std::string_view location = RedirectLocation(*response);
    if (location.empty() || request.redirects == Redirects::kNever) return response;

    auto target = ResolveRedirect(hop.url, location);
    if (!target) return Wrap(context, std::move(target).error());
    if (!target->same_origin) {
      // Neither the headers (the bearer token) nor the body may reach another host.
      return Fail(context + ": redirect to another origin not followed: " + response->StatusLine() +
                  " to " + Quoted(target->url));
    }
    if (redirects == kMaxRedirects) {
      return Fail(context + ": too many redirects (more than " + std::to_string(kMaxRedirects) +
                  ")");
    }
    // A POST answered 301 or 302, and anything but GET or HEAD answered 303, goes on as a GET
    // without its body; 307 and 308 repeat the request as it was.
    const int status = response->status;
    if (((status == 301 || status == 302) && hop.method == "POST") ||
        (status == 303 && hop.method != "GET" && hop.method != "HEAD")) {
      hop.method = "GET";
      hop.body = nullptr;
      hop.drop_content_type = true;
    }
    hop.url = std::move(target->url);
  }
}

Result<Response> Client::PostForm(const std::string& url, const Form& form) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(form);
  return Do(request);
}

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

std::string QueryEscape(std::string_view text) { return Escape(text, Space::kPlus); }

std::string PathEscape(std::string_view text) { return Escape(text, Space::kPercent); }

std::string EncodeForm(const Form& form) {
  Form sorted = form;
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

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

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
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       PercentDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

std::string_view RedirectLocation(const Response& response) {
  if (response.status < 300 || response.status > 399 || response.status == 304) return {};
  return FindHeader(response.headers, "Location");
}

std::string_view FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCaseASCII(key, name)) return value;
  }
  return {};
}

}  // namespace ovl::http
