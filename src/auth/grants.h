#pragma once

#include <string>
#include <string_view>

#include "auth/records.h"
#include "base/error.h"
#include "config/config.h"
#include "net/http.h"

// The requests to the authorization server's token and device endpoints. Each sends one
// request with `client` to the server `config` names and reads its answer.
namespace ovl::auth {

// The authorization code grant with the PKCE verifier. Fails with the HTTP client's failure,
// the JSON reader's failure, or "token exchange failed: <description or status line>".
Result<TokenResponse> ExchangeCode(http::Client& client, const config::Config& config,
                                   const std::string& code, const std::string& verifier);

// The `error` code of a refused refresh ("invalid_grant" when the refresh token is no longer
// good), attached to the "refresh failed: <body>" failure when the body is an OAuth error.
struct RefreshRefusal {
  std::string error;
};

// The refresh grant. Fails with the HTTP client's failure, "refresh failed: <body>" for an
// answer other than 200 (RefreshRefusal attached when the body names an error), or the
// token answer's failure.
Result<TokenResponse> RefreshGrant(http::Client& client, const config::Config& config,
                                   const std::string& refresh_token);

// The device authorization request. Fails with "requesting device code: ...", "device
// authorization failed: <body>" or "parsing device response: ...".
Result<DeviceAuthorizationResponse> RequestDeviceAuthorization(http::Client& client,
                                                               const config::Config& config);

// The `error` code of a refused device poll, attached to its failure so the polling loop
// matches the refusal itself, not the wording of a message.
struct PollRefusal {
  std::string error;
};

// The refusal that asks the client to go on polling: the login is not approved yet.
inline constexpr std::string_view kAuthorizationPending = "authorization_pending";

// One poll of the token endpoint with the device code. A 400 with an `error` fails with
// exactly that text (PollRefusal attached); other answers that are not 200 fail with "token
// request failed: <body>", with PollRefusal{kAuthorizationPending} attached when the body
// says authorization_pending (a proxy that passes the refusal on under another status);
// send and JSON failures are returned unchanged.
Result<TokenResponse> PollDeviceToken(http::Client& client, const config::Config& config,
                                      const std::string& device_code);

}  // namespace ovl::auth
