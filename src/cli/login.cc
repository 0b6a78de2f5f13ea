#include "cli/login.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json_reader.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "config/oauth.h"

namespace ovl::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrowserNotOpened =
    "(Browser open not implemented, please visit URL manually)";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kCallbackSuccess = "Authentication successful! You can close this window.";
constexpr const char* kCallbackNoCode = "Error: No authorization code. You can close this window.";
constexpr const char* kCallbackStateMismatch = "Error: State mismatch. You can close this window.";
constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
constexpr const char* kAuthorizationPending = "authorization_pending";
constexpr const char* kSlowDown = "slow_down";

// The device grant's default poll period, and what a slow_down adds to it.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
// Server-given lifetimes and periods are capped so time arithmetic cannot overflow.
constexpr int64_t kMaxDeviceSeconds = 1'000'000'000;

// --- random values ---------------------------------------------------------------------------

std::string Base64URL(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    const uint32_t n = uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// `N` bytes from OpenSSL's CSPRNG as base64url text.
template <size_t N>
Result<std::string> RandomBase64URL() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return Fail(std::string("reading random bytes: ") + reason);
  }
  return Base64URL(bytes.data(), bytes.size());
}

// --- callback server -------------------------------------------------------------------------

// Where the callback server listens and which path it answers.
struct CallbackTarget {
  std::string address;      // host and port as written in the URI, for messages
  std::string host;         // without IPv6 brackets, for binding
  std::optional<int> port;  // absent when the URI names none
  std::string path;         // percent-decoded
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses an "http://host:port/path" redirect URI. A URI without a port parses, and fails
// later as the listener would ("missing port in address").
Result<CallbackTarget> ParseRedirectURI(const std::string& uri) {
  const auto fail = [&](const std::string& why) { return Fail("parse \"" + uri + "\": " + why); };
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return fail("not an absolute http URL");
  std::string scheme = uri.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http") return fail("scheme must be http");

  const size_t authority_start = scheme_end + 3;
  const size_t authority_end = uri.find_first_of("/?#", authority_start);
  std::string authority = uri.substr(authority_start, authority_end - authority_start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  CallbackTarget target;
  target.address = authority;
  std::optional<std::string> port;  // the text after the host's colon, when there is one
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    target.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (rest.starts_with(':')) {
      port = rest.substr(1);
    } else if (!rest.empty()) {
      return fail("invalid character after host");
    }
  } else {
    const size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) return fail("missing host");
  if (port) {
    if (port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(*port) > 65535) {
      return fail("invalid port \":" + *port + "\" after host");
    }
    target.port = std::stoi(*port);
  }

  const std::string raw_path =
      authority_end == std::string::npos
          ? ""
          : uri.substr(authority_end, uri.find_first_of("?#", authority_end) - authority_end);
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      target.path += raw_path[i];
      continue;
    }
    if (i + 2 >= raw_path.size() || HexValue(raw_path[i + 1]) < 0 ||
        HexValue(raw_path[i + 2]) < 0) {
      return fail("invalid URL escape \"" + raw_path.substr(i, 3) + "\"");
    }
    target.path += static_cast<char>(HexValue(raw_path[i + 1]) * 16 + HexValue(raw_path[i + 2]));
    i += 2;
  }
  return target;
}

// Carries the callback's report from the server's handler threads to the waiting step. The
// first report decides the wait; a later one finds the slot taken and is given up at once,
// so no handler ever blocks on it (its browser still gets its answer).
class CallbackReport {
 public:
  void Put(Result<std::string> report) {
    {
      std::lock_guard lock(mutex_);
      if (report_) return;
      report_ = std::move(report);
    }
    ready_.notify_all();
  }

  // The report, or nullopt once `deadline` has passed without one.
  std::optional<Result<std::string>> WaitUntil(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return report_.has_value(); });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> report_;
};

// Answers one request to the callback server and reports what it carried.
void HandleCallback(const httplib::Request& req, httplib::Response& res, const std::string& path,
                    const std::string& expected_state, CallbackReport& report) {
  if (req.path != path) {
    res.status = 404;
    res.set_content(kNotFound, kTextPlain);
    return;
  }
  // First values; httplib keeps repeated parameters in arrival order.
  const std::string code = req.get_param_value("code");
  const std::string state = req.get_param_value("state");
  const std::string error = req.get_param_value("error");
  std::string answer;
  if (!error.empty()) {
    report.Put(Fail("oauth error: " + error));
    answer = "Error: " + error + ". You can close this window.";
  } else if (code.empty()) {
    report.Put(Fail("no code in callback"));
    answer = kCallbackNoCode;
  } else if (state == expected_state) {
    report.Put(code);
    answer = kCallbackSuccess;
  } else {
    report.Put(Fail("state mismatch"));
    answer = kCallbackStateMismatch;
  }
  res.status = 200;
  res.set_content(answer, kTextPlain);
}

// --- shared finish ---------------------------------------------------------------------------

// Stores the token and reports the login.
Status FinishLogin(Context& ctx, token::Token token) {
  const std::string expires_at = FormatRFC3339Local(token.ExpiresAt());
  ctx.tokens->Set(std::move(token));
  if (auto saved = ctx.tokens->Save(); !saved) return Wrap("saving token", saved.error());
  ctx.out << "Successfully authenticated!\n";
  if (ctx.human) {
    ctx.out << "Token expires at: " << expires_at << "\n" << std::flush;
    return {};
  }
  return OutputEnvelope(ctx.out, [&](json::Writer& w) {
    w.BeginObject();
    w.Member("expires_at", expires_at);
    w.Member("logged_in", true);
    w.EndObject();
  });
}

// --- device flow -----------------------------------------------------------------------------

// The `error` code of a refused poll, attached to the failure so the flow can tell a
// slow_down refusal from a message that merely contains the text.
struct PollRefusal {
  std::string error;
};

Result<DeviceAuthorizationResponse> DecodeDeviceAuthorization(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  static constexpr std::array<std::string_view, 6> kNames = {
      "device_code", "user_code", "verification_uri", "verification_uri_complete",
      "expires_in",  "interval"};
  DeviceAuthorizationResponse d;
  OVL_TRY(json::DecodeFields(
      doc->root(), "device authorization response", kNames, [&](size_t i, json::Element v) {
        switch (i) {
          case 0:
            return json::ReadString(v, kNames[i], d.device_code);
          case 1:
            return json::ReadString(v, kNames[i], d.user_code);
          case 2:
            return json::ReadString(v, kNames[i], d.verification_uri);
          case 3:
            return json::ReadString(v, kNames[i], d.verification_uri_complete);
          case 4:
            return json::ReadInt64(v, kNames[i], d.expires_in);
          default:
            return json::ReadInt64(v, kNames[i], d.interval);
        }
      }));
  return d;
}

}  // namespace

// --- browser flow ----------------------------------------------------------------------------

Status RunLogin(Context& ctx, const LoginOptions& options) {
  const LoginSettings settings;
  return options.device ? RunDeviceFlow(ctx, settings) : RunBrowserFlow(ctx, settings);
}

Result<PKCE> GeneratePKCE() {
  auto verifier = RandomBase64URL<32>();
  if (!verifier) return Fail(verifier.error());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest.data());
  return PKCE{*verifier, Base64URL(digest.data(), digest.size())};
}

Result<std::string> GenerateState() { return RandomBase64URL<16>(); }

void OpenBrowser(std::ostream& out) { out << kBrowserNotOpened << "\n" << std::flush; }

Status RunBrowserFlow(Context& ctx, const LoginSettings& settings) {
  auto pkce = GeneratePKCE();
  if (!pkce) return Wrap("generating PKCE", pkce.error());
  auto state = GenerateState();
  if (!state) return Wrap("generating state", state.error());

  const config::Config& c = *ctx.config;
  // auth_url goes in as configured; the scope is sent only with the token request.
  const std::string address =
      c.auth_url + "/authorize?response_type=code&client_id=" + http::QueryEscape(c.client_id) +
      "&redirect_uri=" + http::QueryEscape(c.redirect_uri) +
      "&code_challenge=" + http::QueryEscape(pkce->challenge) +
      "&code_challenge_method=S256&state=" + http::QueryEscape(*state);
  ctx.out << "Opening browser for authentication...\n"
          << "If browser doesn't open, visit:\n"
          << address << "\n";
  OpenBrowser(ctx.out);

  auto code = StartCallbackServer(c.redirect_uri, *state, settings.callback_wait);
  if (!code) return Wrap("waiting for callback", code.error());
  ctx.out << "Got authorization code, exchanging for tokens...\n" << std::flush;

  http::Client client(settings.request_timeout);
  auto token = ExchangeCode(ctx, client, *code, pkce->verifier);
  if (!token) return Wrap("exchanging code", token.error());
  return FinishLogin(ctx, std::move(*token));
}

Result<std::string> StartCallbackServer(const std::string& redirect_uri,
                                        const std::string& expected_state,
                                        std::chrono::milliseconds wait) {
  auto target = ParseRedirectURI(redirect_uri);
  if (!target) return Fail(target.error());
  if (!target->port) return Fail("listen tcp " + target->address + ": missing port in address");

  CallbackReport report;
  httplib::Server server;
  // SO_REUSEADDR without SO_REUSEPORT (httplib's default), so a port that another program
  // holds fails here instead of sharing its requests with it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Idle browser connections hold up the shut-down for at most this long.
  server.set_keep_alive_timeout(1);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    HandleCallback(req, res, target->path, expected_state, report);
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  if (!server.bind_to_port(target->host, *target->port)) {
    const int err = errno;
    std::string reason = err != 0 ? std::strerror(err) : "cannot bind";
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail("listen tcp " + target->address + ": " + reason);
  }

  const SteadyTime deadline = std::chrono::steady_clock::now() + wait;
  std::atomic<bool> serving_ended = false;
  std::thread serving([&] {
    if (!server.listen_after_bind())
      report.Put(Fail("listen tcp " + target->address + ": accept failed"));
    serving_ended = true;
  });

  const auto taken = report.WaitUntil(deadline);

  // stop() does nothing until the serving thread has started listening, so wait for that;
  // joining the thread waits for every running handler.
  while (!server.is_running() && !serving_ended) std::this_thread::sleep_for(1ms);
  server.stop();
  serving.join();

  if (!taken) return Fail("timeout waiting for authentication");
  return *taken;
}

Result<token::Token> ExchangeCode(Context& ctx, http::Client& client, const std::string& code,
                                  const std::string& verifier) {
  const config::Config& c = *ctx.config;
  const http::Form form = {
      {"grant_type", "authorization_code"}, {"code", code},
      {"redirect_uri", c.redirect_uri},     {"client_id", c.client_id},
      {"code_verifier", verifier},          {"scope", c.scope},
  };
  auto response = client.PostForm(c.auth_url + "/token", form);
  if (!response) return Fail(response.error());
  if (response->status == 200) {
    auto decoded = oauth::DecodeTokenResponse(response->body);
    if (!decoded) return Fail(decoded.error());
    return token::FromResponse(*decoded, ctx.tokens->Now());
  }
  auto refusal = oauth::DecodeOAuthError(response->body);
  if (refusal && !refusal->error_description.empty()) {
    return Fail("token exchange failed: " + refusal->error_description);
  }
  return Fail("token exchange failed: " + response->StatusLine());
}

// --- device flow -----------------------------------------------------------------------------

Status RunDeviceFlow(Context& ctx, const LoginSettings& settings) {
  const config::Config& c = *ctx.config;
  http::Client client(settings.request_timeout);
  auto response = client.PostForm(c.auth_url + "/device_authorization",
                                  {{"client_id", c.client_id}, {"scope", c.scope}});
  if (!response) return Wrap("requesting device code", response.error());
  if (response->status != 200) return Fail("device authorization failed: " + response->body);
  auto device = DecodeDeviceAuthorization(response->body);
  if (!device) return Wrap("parsing device response", device.error());

  // verification_uri is the member the device grant requires; the complete address is
  // optional, so fall back rather than show no address at all.
  const std::string& visit = device->verification_uri_complete.empty()
                                 ? device->verification_uri
                                 : device->verification_uri_complete;
  ctx.out << "Device Login\n\n"
          << "User code: " << device->user_code << "\n\n"
          << "Visit this URL to authenticate: " << visit << "\n\n"
          << "Waiting for authorization...\n";
  OpenBrowser(ctx.out);

  std::function<void(SteadyTime)> sleep_until = settings.sleep_until;
  if (!sleep_until) sleep_until = [](SteadyTime t) { std::this_thread::sleep_until(t); };
  // A period of 0 or less cannot tick: use the grant's default.
  std::chrono::seconds interval =
      device->interval > 0 ? std::chrono::seconds(std::min(device->interval, kMaxDeviceSeconds))
                           : kDefaultInterval;
  const SteadyTime start = settings.now();
  const SteadyTime deadline =
      start + std::chrono::seconds(std::min(device->expires_in, kMaxDeviceSeconds));

  // Ticks fall on a grid of `interval` from the last start of the ticker. A poll that
  // outlasts periods leaves one tick waiting (taken at once) and drops the others.
  SteadyTime last_tick = start;
  for (;;) {
    SteadyTime tick = last_tick + interval;
    if (const SteadyTime now = settings.now(); tick <= now) {
      tick = last_tick + interval * ((now - last_tick) / interval);
    }
    // The deadline wins a tie, so no poll goes out with codes that have expired.
    if (deadline <= tick) {
      sleep_until(deadline);
      return Fail("timeout waiting for authorization");
    }
    sleep_until(tick);
    last_tick = tick;

    auto token = PollDeviceToken(ctx, client, device->device_code);
    if (token) return FinishLogin(ctx, std::move(*token));
    const Error& failure = token.error();
    if (failure.message().find(kAuthorizationPending) != std::string::npos) continue;
    if (const PollRefusal* refusal = failure.Find<PollRefusal>();
        refusal && refusal->error == kSlowDown) {
      // The server asks for slower polling: this and every later period grows by 5 s,
      // counted from its answer.
      interval += kSlowDownStep;
      last_tick = settings.now();
      continue;
    }
    return Fail(failure);
  }
}

Result<token::Token> PollDeviceToken(Context& ctx, http::Client& client,
                                     const std::string& device_code) {
  const config::Config& c = *ctx.config;
  // The device grant asks public clients to identify themselves on every poll.
  auto response = client.PostForm(
      c.auth_url + "/token",
      {{"client_id", c.client_id}, {"device_code", device_code}, {"grant_type", kDeviceGrantType}});
  if (!response) return Fail(response.error());
  if (response->status == 400) {
    auto refusal = oauth::DecodeOAuthError(response->body);
    if (refusal && !refusal->error.empty()) {
      return Fail(Error(refusal->error, PollRefusal{refusal->error}));
    }
  }
  if (response->status == 200) {
    auto decoded = oauth::DecodeTokenResponse(response->body);
    if (!decoded) return Fail(decoded.error());
    return token::FromResponse(*decoded, ctx.tokens->Now());
  }
  return Fail("token request failed: " + response->body);
}

}  // namespace ovl::cli
