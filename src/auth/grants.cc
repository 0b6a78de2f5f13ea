/*
 * Builds the form for each OAuth request, posts it through PostForm and turns the answer into a
 * decoded record or a failure. A failed send is passed on before the status is looked at, and only
 * a 200 body is decoded as a success. Some refusals carry a typed detail beside the message:
 * PollDeviceToken attaches PollRefusal, which PollUntilAuthorized looks up.
 * RequestDeviceAuthorization has to come before polling, since each poll sends a device code.
 */
#include "auth/grants.h"

#include "auth/exchange.h"
#include "base/text.h"

namespace ovl::auth {

namespace {

constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

}  // namespace

Result<TokenResponse> ExchangeCode(http::Client& client, const config::Config& config,
                                   const std::string& code, const std::string& verifier) {
  const http::Form form = {
      {"grant_type", "authorization_code"},  {"code", code},
      {"redirect_uri", config.redirect_uri}, {"client_id", config.client_id},
      {"code_verifier", verifier},           {"scope", config.scope},
  };
  auto response = PostForm(client, config.auth_url + "/token", form);
  if (!response) return Fail(response.error());
  if (response->status == 200) return DecodeTokenResponse(response->body);
  // A body that does not decode, or that has no description, falls back to the status line.
  auto refusal = DecodeOAuthError(response->body);
  if (refusal && !refusal->error_description.empty()) {
    return Fail("token exchange failed: " + text::CutQuote(refusal->error_description));
  }
  return Fail("token exchange failed: " + response->StatusLine());
}

Result<TokenResponse> RefreshGrant(http::Client& client, const config::Config& config,
                                   const std::string& refresh_token) {
  const http::Form form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"scope", config.scope}};
  auto response = PostForm(client, config.auth_url + "/token", form);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    auto refusal = DecodeOAuthError(response->body);
    // The detail holds the bare error code, so a caller can branch on it without parsing the
    // message; a body without a code gives the same text and no detail.
    if (refusal && !refusal->error.empty()) {
      return Fail(Error("refresh failed: " + text::CutQuote(response->body),
                        RefreshRefusal{refusal->error}));
    }
    return Fail("refresh failed: " + text::CutQuote(response->body));
  }
  return DecodeTokenResponse(response->body);
}

Result<DeviceAuthorizationResponse> RequestDeviceAuthorization(http::Client& client,
                                                               const config::Config& config) {
  auto response = PostForm(client, config.auth_url + "/device_authorization",
                           {{"client_id", config.client_id}, {"scope", config.scope}});
  if (!response) return Wrap("requesting device code", response.error());
  if (response->status != 200)
    return Fail("device authorization failed: " + text::CutQuote(response->body));
  auto device = DecodeDeviceAuthorization(response->body);
  if (!device) return Wrap("parsing device response", device.error());
  return device;
}

Result<TokenResponse> PollDeviceToken(http::Client& client, const config::Config& config,
                                      const std::string& device_code) {
  // The device grant asks public clients to identify themselves on every poll.
  auto response = PostForm(client, config.auth_url + "/token",
                           {{"client_id", config.client_id},
                            {"device_code", device_code},
                            {"grant_type", kDeviceGrantType}});
  if (!response) return Fail(response.error());
  // A 400 with a code makes that code the whole message: "slow_down" fails with a PollRefusal
  // holding it, on which PollUntilAuthorized adds 5 s. A 400 without one falls through to the
  // quoted body.
  if (response->status == 400) {
    auto refusal = DecodeOAuthError(response->body);
    if (refusal && !refusal->error.empty()) {
      return Fail(Error(refusal->error, PollRefusal{refusal->error}));
    }
  }
  if (response->status == 200) return DecodeTokenResponse(response->body);
  std::string quoted = text::CutQuote(response->body);
  // Matches the code anywhere in the quoted text, so a 403 whose body wraps it still counts as
  // pending and polling goes on.
  if (quoted.find(kAuthorizationPending) != std::string::npos) {
    return Fail(
        Error("token request failed: " + quoted, PollRefusal{std::string(kAuthorizationPending)}));
  }
  return Fail("token request failed: " + quoted);
}

}  // namespace ovl::auth
