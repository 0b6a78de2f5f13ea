#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "cli/context.h"
#include "token/token.h"

// The two ways of signing in: the browser flow (authorization code with PKCE, received by a
// loopback callback server) and the device authorization flow. RunLogin (commands.h) picks
// one; the pieces are declared here so tests can drive them.
namespace ovl::cli {

using SteadyTime = std::chrono::steady_clock::time_point;

// Values a login works with that tests replace.
struct LoginSettings {
  // Limit for each request to the authorization server.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // How long the callback server waits for the browser's redirect.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(300);
  // The device flow's clock and its wait for the next poll or the deadline.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(SteadyTime)> sleep_until;  // empty: std::this_thread::sleep_until
};

// The browser flow. Fails with "generating PKCE: ...", "generating state: ...",
// "waiting for callback: ...", "exchanging code: ..." or "saving token: ...".
Status RunBrowserFlow(Context& ctx, const LoginSettings& settings = {});

// The device authorization flow. Fails with "requesting device code: ...", "device
// authorization failed: <body>", "parsing device response: ...", "timeout waiting for
// authorization", a poll's failure unchanged, or "saving token: ...".
Status RunDeviceFlow(Context& ctx, const LoginSettings& settings = {});

struct PKCE {
  std::string verifier;   // 32 random bytes, base64url without padding (43 characters)
  std::string challenge;  // base64url SHA-256 of the verifier's text (43 characters)
};
// Fails when the random source does.
Result<PKCE> GeneratePKCE();
// 16 random bytes, base64url without padding (22 characters). Fails when the random source
// does, so a state is never built from bytes that were not drawn.
Result<std::string> GenerateState();

// Opens nothing: writes "(Browser open not implemented, please visit URL manually)" and
// flushes, so the lines before it reach a pipe while the login waits.
void OpenBrowser(std::ostream& out);

// Listens on the host and port of `redirect_uri` until the first report of a request to its
// path or until `wait` has passed, then shuts the server down and waits for its handlers.
// Returns the code; fails with the URI parse or listen failure, "oauth error: <error>",
// "no code in callback", "state mismatch" or "timeout waiting for authentication".
Result<std::string> StartCallbackServer(const std::string& redirect_uri,
                                        const std::string& expected_state,
                                        std::chrono::milliseconds wait);

// The token request of the authorization code grant. Fails with the HTTP client's failure,
// the JSON reader's failure, or "token exchange failed: <description or status line>".
Result<token::Token> ExchangeCode(Context& ctx, http::Client& client, const std::string& code,
                                  const std::string& verifier);

// The device authorization response; missing members read as empty or 0.
struct DeviceAuthorizationResponse {
  std::string device_code;                // "device_code"
  std::string user_code;                  // "user_code"
  std::string verification_uri;           // "verification_uri"
  std::string verification_uri_complete;  // "verification_uri_complete"
  int64_t expires_in = 0;                 // "expires_in", seconds
  int64_t interval = 0;                   // "interval", seconds; 0 or less means 5
};

// One poll of the token endpoint with the device code. A 400 with an `error` fails with
// exactly that text; other answers that are not 200 fail with "token request failed: <body>";
// send and JSON failures are returned unchanged.
Result<token::Token> PollDeviceToken(Context& ctx, http::Client& client,
                                     const std::string& device_code);

}  // namespace ovl::cli
