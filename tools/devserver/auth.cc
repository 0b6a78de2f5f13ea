/*
 * Implements an in-memory OAuth authorization server whose calls take the current time as a
 * parameter, so expiry and poll pacing depend only on the caller's clock. A login starts either in
 * Authorize or in DeviceAuthorization, which store a random code with the facts it is bound to.
 * Token then picks a grant handler that checks the form against that stored entry and ends in
 * IssueTokens. Each login gets its own grant number, which refreshed tokens inherit, so one number
 * is enough to find and drop them together. Authorized consults the access tokens left in the same
 * maps.
 */
#include "devserver/auth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "json/reader.h"
#include "json/writer.h"

namespace ovl::devserver {
namespace {

// Token dispatches on this exact string and Register advertises it, so both sides stay in step
// through the one constant.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A poll may come this much earlier than the interval before it counts as too fast: client
// timers and request latency jitter by a few milliseconds.
constexpr int64_t kPollSlackMs = 250;

// The first value of `key`, or nullopt when the form does not have it.
std::optional<std::string> First(const http::Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Makes an absent key and an empty value look alike; callers that must tell them apart use First.
std::string FirstOrEmpty(const http::Form& form, std::string_view key) {
  return First(form, key).value_or("");
}

// 32 random bytes give 256 bits, so codes and tokens are map keys without a collision check. The
// Base64URL alphabet lets them travel in URLs and headers.
std::string NewSecret() { return encoding::Base64URL(RandomBytes(32)); }

// Eight letters without vowels (no accidental words), as "BCDF-GHJK".
std::string NewUserCode() {
  // 20 letters, so a byte of 45 gives 45 % 20 = 5, the letter 'H'. The hyphen goes in before the
  // fifth letter, which makes the code nine characters long.
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  const std::string bytes = RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    // The cast keeps the byte in 0..255; a negative char would otherwise turn into a huge size_t
    // before the remainder is taken.
    code += kLetters[static_cast<unsigned char>(bytes[i]) % kLetters.size()];
  }
  return code;
}

// The length test comes first, so a text shorter than the prefix is refused without comparing.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         encoding::EqualsIgnoreCaseASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace

AuthServer::AuthServer(AuthSettings settings) : settings_(settings) {}

// Returns a pointer into clients_, or null when the id is unknown. Adding a client can reallocate
// the vector, so the pointer must not be kept across Register or AddClient.
const RegisteredClient* AuthServer::FindClient(std::string_view client_id) const {
  for (const RegisteredClient& c : clients_) {
    if (c.client_id == client_id) return &c;
  }
  return nullptr;
}

// Checks the whole body before it touches clients_, so a refused registration leaves no client
// behind.
Reply AuthServer::Register(std::string_view body, int64_t now_ms) {
  constexpr std::string_view kInvalid = "invalid_client_metadata";
  auto doc = json::ParseWhole(body);
  if (!doc) return OAuthError(400, kInvalid, "the body is not JSON: " + doc.error().message());
  if (!doc->root().IsObject()) return OAuthError(400, kInvalid, "the body must be a JSON object");

  struct Metadata {
    std::optional<std::vector<std::string>> redirect_uris;
    std::string client_name, scope;
  };
  // Pairs each JSON name with the member it fills; a further metadata field needs both a member
  // above and an entry here.
  static constexpr json::Field<Metadata> kFields[] = {
      json::Bind<&Metadata::redirect_uris>("redirect_uris"),
      json::Bind<&Metadata::client_name>("client_name"),
      json::Bind<&Metadata::scope>("scope"),
  };
  Metadata metadata;
  if (auto read = json::DecodeRecord<Metadata>(doc->root(), "client metadata", kFields, metadata);
      !read) {
    return OAuthError(400, kInvalid, read.error().message());
  }
  const auto& redirect_uris = metadata.redirect_uris;
  // An absent list and an empty one get the same refusal, since Authorize could never match a
  // redirect URI for such a client.
  if (!redirect_uris || redirect_uris->empty()) {
    return OAuthError(400, kInvalid, "redirect_uris is required");
  }
  for (const std::string& uri : *redirect_uris) {
    if (uri.empty()) return OAuthError(400, kInvalid, "a redirect URI is empty");
  }

  // Eight random bytes in hex make 16 digits after the "dev-" prefix.
  RegisteredClient client{"dev-" + Hex(RandomBytes(8)), *redirect_uris};
  clients_.push_back(client);

  Reply reply{201, "application/json", "", ""};
  json::Writer w(reply.body, json::Layout::kCompact);
  w.BeginObject();
  w.Member("client_id", client.client_id);
  // Milliseconds become whole seconds by integer division: 12999 is sent as 12.
  w.Member("client_id_issued_at", now_ms / 1000);
  w.Member("client_name", metadata.client_name);
  w.Key("redirect_uris");
  w.StringArray(client.redirect_uris);
  w.Key("grant_types");
  w.StringArray({"authorization_code", "refresh_token", std::string(kDeviceGrant)});
  w.Key("response_types");
  w.StringArray({"code"});
  w.Member("scope", metadata.scope);
  w.Member("token_endpoint_auth_method", "none");
  w.EndObject();
  return reply;
}

// Refusals are plain 400 texts, not redirects; the location is filled in only after all the checks
// have passed.
Reply AuthServer::Authorize(const http::Form& query, int64_t now_ms) {
  const std::string client_id = FirstOrEmpty(query, "client_id");
  const RegisteredClient* client = FindClient(client_id);
  if (client == nullptr) return TextReply(400, "Authorization refused: unknown client_id.");
  const std::string redirect_uri = FirstOrEmpty(query, "redirect_uri");
  // An exact string match: a different port, path or trailing slash counts as another URI.
  if (std::ranges::find(client->redirect_uris, redirect_uri) == client->redirect_uris.end()) {
    return TextReply(
        400, "Authorization refused: redirect_uri is not the one registered for the client.");
  }
  if (FirstOrEmpty(query, "response_type") != "code") {
    return TextReply(400, "Authorization refused: response_type must be \"code\".");
  }
  if (FirstOrEmpty(query, "code_challenge_method") != "S256") {
    return TextReply(400, "Authorization refused: code_challenge_method must be \"S256\".");
  }
  const std::string challenge = FirstOrEmpty(query, "code_challenge");
  if (challenge.empty()) return TextReply(400, "Authorization refused: code_challenge is missing.");

  const std::string code = NewSecret();
  // Stores what the exchange must repeat or prove: the client, the redirect URI and the challenge.
  // AuthorizationCodeGrant compares the token request with these.
  codes_[code] =
      Code{client_id, redirect_uri, challenge, now_ms + settings_.code_lifetime_s * 1000};
  std::string location = redirect_uri;
  // Extends a query that the registered URI already has: "/cb" becomes "/cb?code=...", and
  // "/cb?x=1" becomes "/cb?x=1&code=...".
  location += redirect_uri.find('?') == std::string::npos ? '?' : '&';
  location += "code=" + http::QueryEscape(code);
  // An empty state is still echoed as "&state="; only an absent one is left out.
  if (auto state = First(query, "state")) location += "&state=" + http::QueryEscape(*state);
  Reply reply = TextReply(302, "Approved; returning to the application.");
  reply.location = std::move(location);
  return reply;
}

Reply AuthServer::Token(const http::Form& form, int64_t now_ms) {
  const auto grant_type = First(form, "grant_type");
  if (!grant_type) return OAuthError(400, "invalid_request", "grant_type is required");
  if (*grant_type == "authorization_code") return AuthorizationCodeGrant(form, now_ms);
  if (*grant_type == "refresh_token") return RefreshGrant(form, now_ms);
  if (*grant_type == kDeviceGrant) return DeviceCodeGrant(form, now_ms);
  return OAuthError(400, "unsupported_grant_type", "unsupported grant_type: " + *grant_type);
}

// Looks among the refresh tokens first, then the access tokens, and erases just the one presented.
// It is not recorded as spent, so presenting it again later counts as unknown and leaves the rest
// of its grant alone.
Reply AuthServer::Revoke(const http::Form& form) {
  const std::string token = FirstOrEmpty(form, "token");
  if (token.empty()) return OAuthError(400, "invalid_request", "token is required");
  const auto client_id = First(form, "client_id");
  // Ownership is compared only when the form names a client.
  auto owned_by_other = [&](const std::string& owner) { return client_id && *client_id != owner; };
  if (auto it = refresh_tokens_.find(token); it != refresh_tokens_.end()) {
    if (owned_by_other(it->second.client_id)) {
      return OAuthError(400, "invalid_client", "the token was issued to another client");
    }
    refresh_tokens_.erase(it);
  } else if (auto at = access_tokens_.find(token); at != access_tokens_.end()) {
    if (owned_by_other(at->second.client_id)) {
      return OAuthError(400, "invalid_client", "the token was issued to another client");
    }
    access_tokens_.erase(at);
  }
  return Reply{200, "application/json", "{}", ""};
}

Reply AuthServer::AuthorizationCodeGrant(const http::Form& form, int64_t now_ms) {
  const auto code_text = First(form, "code");
  if (!code_text) return OAuthError(400, "invalid_request", "code is required");
  auto it = codes_.find(*code_text);
  if (it == codes_.end()) {
    return OAuthError(400, "invalid_grant", "the authorization code is unknown or was used");
  }
  // A code is spent by the first attempt, good or bad.
  const Code code = it->second;
  // Erasing invalidates the iterator, so the checks below read the copy. Erasing before them is
  // what makes a failed attempt use up the code too.
  codes_.erase(it);
  if (now_ms >= code.expires_ms) {
    return OAuthError(400, "invalid_grant", "the authorization code has expired");
  }
  // A missing client_id reads as empty and so fails against the stored id.
  if (FirstOrEmpty(form, "client_id") != code.client_id) {
    return OAuthError(400, "invalid_grant", "client_id differs from the authorization request");
  }
  if (FirstOrEmpty(form, "redirect_uri") != code.redirect_uri) {
    return OAuthError(400, "invalid_grant", "redirect_uri differs from the authorization request");
  }
  const auto verifier = First(form, "code_verifier");
  if (!verifier) return OAuthError(400, "invalid_request", "code_verifier is required");
  // Repeats the S256 transformation on the verifier: only someone holding the original value can
  // reproduce the challenge stored by Authorize.
  if (encoding::Base64URL(Sha256(*verifier)) != code.challenge) {
    return OAuthError(400, "invalid_grant", "code_verifier does not match the code_challenge");
  }
  // No grant number is passed, so IssueTokens opens a new one for this login.
  return IssueTokens(code.client_id, true, now_ms);
}

Reply AuthServer::RefreshGrant(const http::Form& form, int64_t now_ms) {
  const auto token = First(form, "refresh_token");
  if (!token || token->empty()) {
    return OAuthError(400, "invalid_request", "refresh_token is required");
  }
  // Must precede the normal lookup: a rotated token is no longer in refresh_tokens_ and would pass
  // for merely unknown. If R1 of grant 3 was exchanged for R2, presenting R1 again removes R2 and
  // the access tokens of grant 3.
  if (auto spent = spent_refresh_tokens_.find(*token); spent != spent_refresh_tokens_.end()) {
    // Two holders of one refresh token: one of them may be a thief. End the whole login.
    RevokeGrant(spent->second);
    return OAuthError(400, "invalid_grant",
                      "the refresh token was already used; the grant has been revoked");
  }
  auto it = refresh_tokens_.find(*token);
  if (it == refresh_tokens_.end()) {
    return OAuthError(400, "invalid_grant", "the refresh token is unknown or was revoked");
  }
  const RefreshToken entry = it->second;
  if (auto given = First(form, "client_id"); given && *given != entry.client_id) {
    return OAuthError(400, "invalid_grant", "client_id differs from the refresh token's client");
  }
  // Without rotation the presented token stays valid and can be used again, so the answer carries
  // only a new access token.
  if (!settings_.rotate_refresh_tokens) {
    return IssueTokens(entry.client_id, false, now_ms, entry.grant);
  }
  // The entry was copied above because this erase destroys it. The old token moves to the spent
  // map with its grant, and its successor inherits the same number.
  refresh_tokens_.erase(it);
  spent_refresh_tokens_[*token] = entry.grant;
  return IssueTokens(entry.client_id, true, now_ms, entry.grant);
}

// Leaves the spent map alone, so a rotated token is still recognised as a replay after its grant
// is gone.
void AuthServer::RevokeGrant(int64_t grant) {
  std::erase_if(access_tokens_, [grant](const auto& entry) { return entry.second.grant == grant; });
  std::erase_if(refresh_tokens_,
                [grant](const auto& entry) { return entry.second.grant == grant; });
}

// Checks run in a fixed order: client, expiry, pacing, approval. A poll that comes too fast is
// therefore told to slow down even when the login is already approved.
Reply AuthServer::DeviceCodeGrant(const http::Form& form, int64_t now_ms) {
  const auto device_code = First(form, "device_code");
  if (!device_code) return OAuthError(400, "invalid_request", "device_code is required");
  auto it = device_codes_.find(*device_code);
  if (it == device_codes_.end()) {
    return OAuthError(400, "invalid_grant", "the device code is unknown or was used");
  }
  DeviceCode& device = it->second;
  if (auto given = First(form, "client_id"); given && *given != device.client_id) {
    return OAuthError(400, "invalid_grant", "client_id differs from the device authorization");
  }
  // The expiry instant itself counts as expired. The entry stays, so later polls get the same
  // answer.
  if (now_ms >= device.expires_ms) {
    return OAuthError(400, "expired_token", "the device code has expired");
  }
  // The slack is at most a quarter of the interval. At 1000 ms it is 250, so a poll after 750 ms
  // passes; after one slow_down the interval is 6000 and the limit 5750.
  const int64_t slack = std::min(kPollSlackMs, device.interval_ms / 4);
  if (now_ms - device.last_poll_ms < device.interval_ms - slack) {
    // As the device grant asks: the client must wait 5 seconds longer from now on.
    device.interval_ms += 5000;
    // A refused poll also restarts the wait, so the longer interval runs from this poll and not
    // from the last accepted one.
    device.last_poll_ms = now_ms;
    return OAuthError(400, "slow_down", "polled faster than the interval");
  }
  device.last_poll_ms = now_ms;
  ++device.polls;
  // With device_approve_after at 3, two well-paced polls are answered as pending and the third
  // gets tokens. A visit to ApproveDevice skips the count.
  if (!device.approved && device.polls < settings_.device_approve_after) {
    return OAuthError(400, "authorization_pending", "the login has not been approved yet");
  }
  // `device` refers into the map entry, so the id must be copied before the erase that makes the
  // device code single use.
  const std::string client_id = device.client_id;
  device_codes_.erase(it);
  return IssueTokens(client_id, true, now_ms);
}

Reply AuthServer::DeviceAuthorization(const http::Form& form, int64_t now_ms) {
  const std::string client_id = FirstOrEmpty(form, "client_id");
  if (FindClient(client_id) == nullptr) {
    return OAuthError(400, "invalid_client", "unknown client_id");
  }
  const std::string device_code = NewSecret();
  const std::string user_code = NewUserCode();
  // The values follow the member order of DeviceCode. Setting the last poll to the issue time
  // makes the first poll wait a full interval as well.
  device_codes_[device_code] = DeviceCode{client_id,
                                          user_code,
                                          now_ms + settings_.device_lifetime_s * 1000,
                                          settings_.device_interval_s * 1000,
                                          now_ms,
                                          0,
                                          false};

  // Needs set_base_url to have been called, or the client gets no absolute address to show.
  const std::string verification_uri = base_url_ + "/device";
  Reply reply;
  json::Writer w(reply.body, json::Layout::kCompact);
  w.BeginObject();
  w.Member("device_code", device_code);
  w.Member("user_code", user_code);
  w.Member("verification_uri", verification_uri);
  w.Member("verification_uri_complete",
           verification_uri + "?user_code=" + http::QueryEscape(user_code));
  w.Member("expires_in", settings_.device_lifetime_s);
  w.Member("interval", settings_.device_interval_s);
  w.EndObject();
  return reply;
}

// The map is keyed by device code, so the user code is found by a scan; it must match exactly,
// hyphen and capitals included. Approval only sets a flag, and the tokens are handed out by the
// client's next well-paced poll.
Reply AuthServer::ApproveDevice(const http::Form& query, int64_t now_ms) {
  const std::string user_code = FirstOrEmpty(query, "user_code");
  for (auto& [code, device] : device_codes_) {
    if (device.user_code == user_code && now_ms < device.expires_ms) {
      device.approved = true;
      return TextReply(200,
                       "Device login " + user_code + " approved. You can return to your terminal.");
    }
  }
  return TextReply(404, "No pending device login has this user code.");
}

// The scheme is matched without regard to case, but the rest must equal a token exactly, so a
// second space after "Bearer" fails. Expiry is tested here because outdated entries stay in the
// map until IssueTokens next runs.
bool AuthServer::Authorized(std::string_view authorization, int64_t now_ms) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (!StartsWithIgnoreCase(authorization, kScheme)) return false;
  auto it = access_tokens_.find(authorization.substr(kScheme.size()));
  return it != access_tokens_.end() && now_ms < it->second.expires_ms;
}

// Common end of the three grants; the caller must already have checked and used up whatever was
// presented.
Reply AuthServer::IssueTokens(const std::string& client_id, bool with_refresh, int64_t now_ms,
                              int64_t grant) {
  // Counting starts at 1, which keeps 0 free to mean a new login.
  if (grant == 0) grant = ++last_grant_;
  // Prunes expired access tokens on each issue, so they do not pile up in a long run. Refresh
  // tokens carry no expiry and are not pruned here.
  std::erase_if(access_tokens_,
                [now_ms](const auto& entry) { return entry.second.expires_ms <= now_ms; });
  const std::string access = NewSecret();
  access_tokens_[access] =
      AccessToken{client_id, now_ms + settings_.token_lifetime_s * 1000, grant};

  Reply reply;
  json::Writer w(reply.body, json::Layout::kCompact);
  w.BeginObject();
  w.Member("access_token", access);
  if (with_refresh) {
    const std::string refresh = NewSecret();
    refresh_tokens_[refresh] = RefreshToken{client_id, grant};
    w.Member("refresh_token", refresh);
  }
  w.Member("token_type", "Bearer");
  w.Member("expires_in", settings_.token_lifetime_s);
  w.EndObject();
  return reply;
}

}  // namespace ovl::devserver
