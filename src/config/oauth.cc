/*
 * Turns JSON answers into flat records. Both decoders work alike: json::DecodeFields calls back
 * with a position in the local kNames table, and the callback picks the field to fill from it. The
 * order of each table is therefore tied to its callback.
 */
#include "config/oauth.h"

#include <array>

#include "base/json_reader.h"

namespace ovl::oauth {

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  static constexpr std::array<std::string_view, 4> kNames = {"access_token", "refresh_token",
                                                             "token_type", "expires_in"};
  TokenResponse t;
  OVL_TRY(json::DecodeFields(doc->root(), "token response", kNames, [&](size_t i, json::Element v) {
    // Position 3, expires_in, falls to the default branch as the one integer. A name appended to
    // kNames needs its own case, or its value would be read into expires_in.
    switch (i) {
      case 0:
        return json::ReadString(v, kNames[i], t.access_token);
      case 1:
        return json::ReadString(v, kNames[i], t.refresh_token);
      case 2:
        return json::ReadString(v, kNames[i], t.token_type);
      default:
        return json::ReadInt64(v, kNames[i], t.expires_in);
    }
  }));
  return t;
}

Result<OAuthError> DecodeOAuthError(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  static constexpr std::array<std::string_view, 2> kNames = {"error", "error_description"};
  OAuthError out;
  OVL_TRY(json::DecodeFields(doc->root(), "OAuth error", kNames, [&](size_t i, json::Element v) {
    return json::ReadString(v, kNames[i], i == 0 ? out.error : out.error_description);
  }));
  return out;
}

}  // namespace ovl::oauth
