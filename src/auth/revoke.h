#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "net/http.h"

// Token revocation (RFC 7009) at the authorization server, used when signing out.
namespace ovl::auth {

// Limit of the revocation exchange: signing out must not hang on an unreachable server.
inline constexpr std::chrono::seconds kRevokeTimeout{10};

enum class Revocation {
  kRevoked,     // the server accepted the request (200)
  kNotOffered,  // the server has no revocation endpoint (404, 405 or 501)
};

// Sends `token` with its `token_type_hint` ("refresh_token" or "access_token") and the
// configured client id as a form to auth_url + "/revoke". Fails with the HTTP client's
// failure, or "revocation refused: <status line>" for any other answer.
Result<Revocation> RevokeToken(http::Client& client, const config::Config& config,
                               std::string_view token, std::string_view token_type_hint);

}  // namespace ovl::auth
