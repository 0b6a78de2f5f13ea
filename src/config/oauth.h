#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// What the authorization server answers: token responses and OAuth error records.
namespace ovl::oauth {

// A token response; missing members read as empty or 0.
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

// Decode the first JSON value of an answer body; fail with the JSON reader's message.
Result<TokenResponse> DecodeTokenResponse(std::string_view body);
Result<OAuthError> DecodeOAuthError(std::string_view body);

}  // namespace ovl::oauth
