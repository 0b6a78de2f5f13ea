#include "config/oauth.h"

#include <array>

#include "base/json_reader.h"

namespace ovl::oauth {

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  TokenResponse t;
  auto is_object = json::ExpectObject(doc->root(), "token response");
  if (!is_object) return Fail(is_object.error());
  if (!*is_object) return t;
  static constexpr std::array<std::string_view, 4> kNames = {"access_token", "refresh_token",
                                                             "token_type", "expires_in"};
  for (auto [key, value] : json::Members(doc->root())) {
    switch (json::MatchField(key, kNames)) {
      case 0: OVL_TRY(json::ReadString(value, kNames[0], t.access_token)); break;
      case 1: OVL_TRY(json::ReadString(value, kNames[1], t.refresh_token)); break;
      case 2: OVL_TRY(json::ReadString(value, kNames[2], t.token_type)); break;
      case 3: OVL_TRY(json::ReadInt64(value, kNames[3], t.expires_in)); break;
      default: break;
    }
  }
  return t;
}

Result<OAuthError> DecodeOAuthError(std::string_view body) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  OAuthError out;
  auto is_object = json::ExpectObject(doc->root(), "OAuth error");
  if (!is_object) return Fail(is_object.error());
  if (!*is_object) return out;
  static constexpr std::array<std::string_view, 2> kNames = {"error", "error_description"};
  for (auto [key, value] : json::Members(doc->root())) {
    switch (json::MatchField(key, kNames)) {
      case 0: OVL_TRY(json::ReadString(value, kNames[0], out.error)); break;
      case 1: OVL_TRY(json::ReadString(value, kNames[1], out.error_description)); break;
      default: break;
    }
  }
  return out;
}

}  // namespace ovl::oauth
