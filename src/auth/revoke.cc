/*
 * Asks the authorization server to revoke one token and sorts the answer by its status.
 */
#include "auth/revoke.h"

#include <string>

namespace ovl::auth {

Result<Revocation> RevokeToken(http::Client& client, const config::Config& config,
                               std::string_view token, std::string_view token_type_hint) {
  http::Form form = {{"token", std::string(token)},
                     {"token_type_hint", std::string(token_type_hint)}};
  // Without a configured id the parameter is left out, not sent empty.
  if (!config.client_id.empty()) form.emplace_back("client_id", config.client_id);
  auto response = client.PostForm(config.auth_url + "/revoke", form);
  if (!response) return Fail(response.error());
  switch (response->status) {
    case 200:
      return Revocation::kRevoked;
    // A missing endpoint is an ordinary result that callers can tell from a failure; a 400 or 503
    // falls to the default.
    case 404:
    case 405:
    case 501:
      return Revocation::kNotOffered;
    default:
      return Fail("revocation refused: " + response->StatusLine());
  }
}

}  // namespace ovl::auth
