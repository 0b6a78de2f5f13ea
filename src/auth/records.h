#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// What the authorization server answers: token answers, device authorization answers and
// OAuth error records.
namespace ovl::auth {

// A token answer; missing members read as empty or 0.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
};

// An OAuth error record.
struct OAuthError {
  std::string error;
  std::string error_description;
};

// The device authorization answer; missing members read as empty or 0.
struct DeviceAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds; 0 or less means the default
};

// Each decodes the first JSON value of an answer body; fails with the JSON reader's message.
// A token answer must also carry a non-empty access_token: without one it fails with
// "token response has no access_token" (it would otherwise replace a working login).
Result<TokenResponse> DecodeTokenResponse(std::string_view body);
Result<OAuthError> DecodeOAuthError(std::string_view body);
Result<DeviceAuthorizationResponse> DecodeDeviceAuthorization(std::string_view body);

}  // namespace ovl::auth
