// The records read from files and answers: config.json, token.json, token answers,
// registration answers, OAuth error bodies, device authorization answers, the memory
// service's records and its error bodies (also read by the pull decoder). The first
// input byte picks the decoder, the rest is the text. A decoded record written out again
// decodes to the same record; an answer reads the same with anything after its first
// value; every string is valid UTF-8; the token's expiry arithmetic is defined for every
// decoded token and clock reading, and a token once expired stays expired.
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "auth/records.h"
#include "auth/registration.h"
#include "base/text.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "json/pull.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "support/visit_log.h"
#include "token/token.h"

namespace {

using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;
namespace json = ovl::json;

void CheckUtf8(std::initializer_list<std::string_view> texts, std::string_view input) {
  for (std::string_view t : texts) FUZZ_CHECK(IsValidUtf8(t), Show(input));
}

int64_t ClockReading(std::string_view input) {
  // A reading from the input's bytes, extreme ones included.
  uint64_t bits = 0;
  for (const char c : input.substr(0, 8)) bits = (bits << 8) | static_cast<unsigned char>(c);
  return static_cast<int64_t>(bits);
}

void CheckToken(const ovl::token::Token& t, std::string_view input) {
  CheckUtf8({t.access_token, t.refresh_token, t.token_type}, input);
  const std::string encoded = ovl::token::Encode(t);
  FUZZ_CHECK(ovl::fuzz::ParseStrict(encoded).has_value(), Show(encoded));
  auto again = ovl::token::Decode(encoded);
  FUZZ_CHECK(again.has_value(), Show(encoded));
  FUZZ_CHECK(again->access_token == t.access_token && again->refresh_token == t.refresh_token &&
                 again->token_type == t.token_type && again->expires_in == t.expires_in &&
                 again->obtained_at == t.obtained_at,
             Show(encoded));
  // Expiry: defined for any clock reading, and monotone in it.
  for (const int64_t now :
       {ClockReading(input), int64_t{0}, int64_t{1'700'000'000}, INT64_MIN, INT64_MAX}) {
    const bool expired = t.IsExpired(now);
    if (expired && now < INT64_MAX) FUZZ_CHECK(t.IsExpired(now + 1), Show(input));
    if (t.obtained_at == 0) FUZZ_CHECK(expired, Show(input));
  }
  const auto at = t.ExpiresAt();
  FUZZ_CHECK(at.has_value() == (t.obtained_at != 0), Show(input));
  (void)ovl::FormatRFC3339Local(at);
}

template <class Record>
std::string WriteCompact(const Record& record) {
  std::string out;
  json::Writer w(out, json::Layout::kCompact);
  ovl::api::Write(w, record);
  return out;
}

// Decoding, writing and decoding again reach a fixed point; the writing is valid JSON.
// Whatever the pull decoder takes, the document decoder takes too, with the same visits.
template <class List, class Log, class Pull, class Visit>
void CheckServiceList(std::string_view body, Pull pull, Visit visit_records) {
  const bool pulled = json::IsValidUTF8(body) && pull(body, nullptr);
  auto doc = json::ParseFirstValue(body);
  if (!doc) {
    FUZZ_CHECK(!pulled, Show(body));
    return;
  }
  List list;
  if (!ovl::api::Read(doc->root(), list)) {
    FUZZ_CHECK(!pulled, Show(body));
    return;
  }
  if (pulled) {
    Log by_pull, by_records;
    FUZZ_CHECK(pull(body, &by_pull), Show(body));
    visit_records(list, by_records);
    FUZZ_CHECK(by_pull.log == by_records.log,
               Show(body) + "\n" + by_pull.log + "\n" + by_records.log);
  }
  const std::string written = WriteCompact(list);
  FUZZ_CHECK(ovl::fuzz::ParseStrict(written, static_cast<int>(json::kMaxDepth)).has_value(),
             Show(written));
  auto doc2 = json::ParseWhole(written);
  FUZZ_CHECK(doc2.has_value(), Show(written));
  List again;
  FUZZ_CHECK(ovl::api::Read(doc2->root(), again).has_value(), Show(written));
  FUZZ_CHECK(WriteCompact(again) == written, Show(written));
}

// An answer is its first value: the same text followed by more reads the same.
template <class Decode>
void CheckFirstValue(std::string_view body, Decode decode) {
  auto first = decode(body);
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (!first || start == std::string_view::npos || body[start] != '{') return;
  auto followed = decode(std::string(body) + "}{\"access_token\":\"x\"}");
  FUZZ_CHECK(followed.has_value(), Show(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      auto config = ovl::config::Decode(body);
      if (!config) break;
      CheckUtf8({config->resource_url, config->auth_url, config->client_id, config->redirect_uri,
                 config->scope, config->token_file},
                body);
      const std::string encoded = ovl::config::Encode(*config);
      FUZZ_CHECK(ovl::fuzz::ParseStrict(encoded).has_value(), Show(encoded));
      auto again = ovl::config::Decode(encoded);
      FUZZ_CHECK(again.has_value() && ovl::config::Encode(*again) == encoded, Show(encoded));
      break;
    }
    case 1: {
      auto token = ovl::token::Decode(body);
      if (token) CheckToken(*token, body);
      break;
    }
    case 2: {
      auto answer = ovl::auth::DecodeTokenResponse(body);
      if (!answer) break;
      CheckUtf8({answer->access_token, answer->refresh_token, answer->token_type}, body);
      CheckToken(ovl::token::FromResponse(*answer, ClockReading(body)), body);
      CheckToken(ovl::token::FromResponse(*answer, 1'700'000'000), body);
      CheckFirstValue(body, ovl::auth::DecodeTokenResponse);
      break;
    }
    case 3: {
      auto error = ovl::auth::DecodeOAuthError(body);
      if (error) CheckUtf8({error->error, error->error_description}, body);
      CheckFirstValue(body, ovl::auth::DecodeOAuthError);
      break;
    }
    case 4: {
      auto device = ovl::auth::DecodeDeviceAuthorization(body);
      if (device) {
        CheckUtf8({device->device_code, device->user_code, device->verification_uri,
                   device->verification_uri_complete},
                  body);
      }
      CheckFirstValue(body, ovl::auth::DecodeDeviceAuthorization);
      break;
    }
    case 5: {
      auto client_id = ovl::auth::DecodeRegistrationAnswer(body);
      if (client_id) CheckUtf8({*client_id}, body);
      if (!client_id) {
        FUZZ_CHECK(client_id.error().message().starts_with("parsing registration response: "),
                   client_id.error().message());
      }
      CheckFirstValue(body, ovl::auth::DecodeRegistrationAnswer);
      break;
    }
    case 6: {
      // A service error: "<reason phrase>: <message>", the message taken from the body's
      // "message" (else "error") when the body is such an object, else the body itself.
      ovl::http::Response response;
      response.status = 400 + static_cast<unsigned char>(body.empty() ? 0 : body[0]) % 200;
      response.body = std::string(body);
      const ovl::Error error = ovl::api::ParseError(response);
      const auto* detail = error.Find<ovl::api::APIError>();
      FUZZ_CHECK(detail != nullptr, Show(body));
      FUZZ_CHECK(detail->code == ovl::http::ReasonPhrase(response.status), Show(body));
      FUZZ_CHECK(error.message() == detail->code + ": " + detail->message, Show(body));
      // Taken from a JSON body it is valid UTF-8; otherwise it is the body as it came, cut.
      if (detail->message != ovl::text::CutQuote(response.body)) {
        FUZZ_CHECK(IsValidUtf8(detail->message), Show(body));
      }
      break;
    }
    case 7:
      CheckServiceList<std::optional<std::vector<ovl::api::TreeNode>>, ovl::testing::TreeVisitLog>(
          body, ovl::api::PullTree, ovl::api::VisitTree);
      break;
    default: {
      CheckServiceList<std::optional<std::vector<ovl::api::Memory>>, ovl::testing::MemoryVisitLog>(
          body, ovl::api::PullMemories, ovl::api::VisitMemories);
      // One stored memory, as a store is answered.
      ovl::api::Memory pulled;
      if (json::IsValidUTF8(body) && ovl::api::PullMemoryAnswer(body, pulled)) {
        auto doc = json::ParseFirstValue(body);
        FUZZ_CHECK(doc.has_value(), Show(body));
        ovl::api::Memory decoded;
        FUZZ_CHECK(ovl::api::Read(doc->root(), decoded).has_value(), Show(body));
        FUZZ_CHECK(WriteCompact(pulled) == WriteCompact(decoded), Show(body));
      }
      break;
    }
  }
  return 0;
}
