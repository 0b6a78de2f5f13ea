/*
 * Decodes the authorization server's JSON bodies into records. Each public decoder hands its field
 * table and a label to DecodeAnswer, which parses the body and fills a fresh record through the
 * table. Only the token decoder checks the result any further.
 */
#include "auth/records.h"

#include "json/reader.h"

namespace ovl::auth {

namespace {

// A struct member without a row in its table is not filled from the answer, so a new member needs
// both.
constexpr json::Field<TokenResponse> kTokenFields[] = {
    json::Bind<&TokenResponse::access_token>("access_token"),
    json::Bind<&TokenResponse::refresh_token>("refresh_token"),
    json::Bind<&TokenResponse::token_type>("token_type"),
    json::Bind<&TokenResponse::expires_in>("expires_in"),
};

constexpr json::Field<OAuthError> kErrorFields[] = {
    json::Bind<&OAuthError::error>("error"),
    json::Bind<&OAuthError::error_description>("error_description"),
};

constexpr json::Field<DeviceAuthorizationResponse> kDeviceFields[] = {
    json::Bind<&DeviceAuthorizationResponse::device_code>("device_code"),
    json::Bind<&DeviceAuthorizationResponse::user_code>("user_code"),
    json::Bind<&DeviceAuthorizationResponse::verification_uri>("verification_uri"),
    json::Bind<&DeviceAuthorizationResponse::verification_uri_complete>(
        "verification_uri_complete"),
    json::Bind<&DeviceAuthorizationResponse::expires_in>("expires_in"),
    json::Bind<&DeviceAuthorizationResponse::interval>("interval"),
};

// Callers name `Record` explicitly, because it cannot be deduced from a table array that still has
// to convert to a span. The record starts from its default member values, which is what absent
// members keep.
template <class Record>
Result<Record> DecodeAnswer(std::string_view body, std::string_view what,
                            std::span<const json::Field<Record>> fields) {
  auto doc = json::ParseFirstValue(body);
  if (!doc) return Fail(doc.error());
  Record record;
  OVL_TRY(json::DecodeRecord<Record>(doc->root(), what, fields, record));
  return record;
}

}  // namespace

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  auto answer = DecodeAnswer<TokenResponse>(body, "token response", kTokenFields);
  // Testing `answer` first lets a parse failure through unchanged; an absent and an empty
  // access_token both fail here.
  if (answer && answer->access_token.empty()) return Fail("token response has no access_token");
  return answer;
}

// A body without `error` still decodes, to an empty string, so callers test for that too.
Result<OAuthError> DecodeOAuthError(std::string_view body) {
  return DecodeAnswer<OAuthError>(body, "OAuth error", kErrorFields);
}

Result<DeviceAuthorizationResponse> DecodeDeviceAuthorization(std::string_view body) {
  return DecodeAnswer<DeviceAuthorizationResponse>(body, "device authorization response",
                                                   kDeviceFields);
}

}  // namespace ovl::auth
