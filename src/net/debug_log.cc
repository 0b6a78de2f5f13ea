#include "net/debug_log.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "net/http.h"
#include "platform/environment.h"

namespace ovl::debug {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Member names whose values are never written.
constexpr std::array<std::string_view, 13> kSecretNames = {
    "access_token",  "refresh_token", "id_token",      "token",    "code",
    "code_verifier", "device_code",   "client_secret", "password", "assertion",
    "state",         "user_code",     "api_key"};

// The sink: set by ScopedSink, read by every writer. The login's callback server runs
// handlers on other threads, so writes are serialised.
std::atomic<std::ostream*> g_sink{nullptr};
std::mutex g_write_mutex;

// Rewrites "k=v&k2=v2" keeping names and separators as they are and replacing the values of
// secret members. The name is compared after percent decoding.
std::string RedactPairs(std::string_view pairs) {
  std::string out;
  out.reserve(pairs.size());
  while (true) {
    const size_t amp = pairs.find('&');
    const std::string_view part = pairs.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos &&
        IsSecretName(http::PercentDecode(part.substr(0, eq), true))) {
      out.append(part.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pairs.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

ScopedSink::ScopedSink(std::ostream& out) { g_sink.store(&out); }
ScopedSink::~ScopedSink() { g_sink.store(nullptr); }

bool Enabled() { return g_sink.load() != nullptr; }

void Log(std::string_view line) {
  std::ostream* out = g_sink.load();
  if (out == nullptr) return;
  std::lock_guard lock(g_write_mutex);
  *out << "debug: " << line << '\n';
  out->flush();
}

bool RequestedByEnvironment() {
  const std::string value = env::Variable("OVR_DEBUG");
  return !value.empty() && value != "0";
}

bool IsSecretName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (encoding::EqualsIgnoreCaseASCII(name, secret)) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  std::string_view fragment;
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const size_t question = url.find('?'); question != std::string_view::npos) {
    query = url.substr(question + 1);
    url = url.substr(0, question);
    has_query = true;
  }
  std::string out;
  // "scheme://user:password@host/...": the user information is a credential.
  const size_t scheme_end = url.find("://");
  const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t slash = url.find('/', authority);
  const std::string_view host_part = url.substr(authority, slash - authority);
  if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    out.append(url.substr(0, authority)).append(kRedacted).append(host_part.substr(at));
    if (slash != std::string_view::npos) out.append(url.substr(slash));
  } else {
    out.append(url);
  }
  if (has_query) out.append("?").append(RedactPairs(query));
  // A fragment never reaches the server; it may hold an implicit-grant token.
  if (!fragment.empty()) out.append("#").append(kRedacted);
  return out;
}

std::string RedactForm(std::string_view body) { return RedactPairs(body); }

void LogExchange(const http::Request& request, const http::Response* response,
                 std::string_view failure, std::chrono::steady_clock::time_point started) {
  if (!Enabled()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const size_t sent = request.body ? request.body->size() : 0;
  std::string line = "http: " + request.method + " " + RedactURL(request.url) + " -> ";
  if (response != nullptr) {
    line += response->StatusLine();
    line += ", " + std::to_string(sent) + " bytes sent, " +
            std::to_string(response->body.size() + response->streamed_bytes) + " bytes received";
  } else {
    line += "failed (";
    line.append(failure);
    line += "), " + std::to_string(sent) + " bytes sent";
  }
  line += ", " + std::to_string(elapsed.count()) + " ms";
  if (request.body && http::FindHeader(request.headers, "Content-Type")
                          .starts_with("application/x-www-form-urlencoded")) {
    line += "; form: " + RedactForm(*request.body);
  }
  Log(line);
}

}  // namespace ovl::debug
