#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/common.h"
#include "net/http.h"

// The stand-in authorization server: dynamic client registration, the authorization
// endpoint with immediate approval, the token endpoint (authorization code with PKCE S256,
// refresh, device code), device authorization and token revocation. Not thread-safe: the
// server serialises calls. As OAuth servers do against stolen tokens, presenting a refresh
// token that was already rotated away revokes the whole grant: every access and refresh
// token that descends from the same login stops working. Tokens and codes are random and
// appear only in the bodies and the redirect that deliver them.
namespace ovl::devserver {

struct AuthSettings {
  int64_t token_lifetime_s = 3600;    // access token lifetime, also sent as expires_in
  bool rotate_refresh_tokens = true;  // false: a refresh answer has no refresh_token
  int64_t device_approve_after = 1;   // the poll that finds the device login approved
  int64_t device_interval_s = 1;      // the poll interval the device authorization asks for
  int64_t device_lifetime_s = 600;    // expires_in of a device code
  int64_t code_lifetime_s = 600;      // how long an authorization code can be exchanged
};

// A registered client.
struct RegisteredClient {
  std::string client_id;
  std::vector<std::string> redirect_uris;
};

class AuthServer {
 public:
  explicit AuthServer(AuthSettings settings);

  // The server's own address ("http://127.0.0.1:8080"), for the device verification page.
  void set_base_url(std::string url) { base_url_ = std::move(url); }

  // POST /register with a JSON body: 201 with the new client's record, or 400
  // invalid_client_metadata when the body is not an object with at least one redirect URI.
  Reply Register(std::string_view body, int64_t now_ms);
  // GET /authorize: a 302 to the registered redirect URI with code and state, or 400 text.
  Reply Authorize(const http::Form& query, int64_t now_ms);
  // POST /token with a form, every grant.
  Reply Token(const http::Form& form, int64_t now_ms);
  // POST /device_authorization with a form (client_id, scope).
  Reply DeviceAuthorization(const http::Form& form, int64_t now_ms);
  // POST /revoke with a form (token, token_type_hint, client_id): token revocation. 200 for
  // any token, known or not, as revocation requires; 400 invalid_request without a token,
  // 400 invalid_client when the token belongs to another client than the one named.
  Reply Revoke(const http::Form& form);
  // GET /device?user_code=...: the verification page; visiting it approves the login.
  Reply ApproveDevice(const http::Form& query, int64_t now_ms);

  // True when `authorization` is "Bearer <token>" for an access token that has not expired.
  bool Authorized(std::string_view authorization, int64_t now_ms) const;

  const std::vector<RegisteredClient>& clients() const { return clients_; }
  void AddClient(RegisteredClient client) { clients_.push_back(std::move(client)); }

 private:
  struct Code {
    std::string client_id, redirect_uri, challenge;
    int64_t expires_ms = 0;
  };
  struct DeviceCode {
    std::string client_id, user_code;
    int64_t expires_ms = 0;
    int64_t interval_ms = 0;
    int64_t last_poll_ms = 0;  // the issue time before the first poll
    int64_t polls = 0;         // polls that were not told to slow down
    bool approved = false;
  };
  struct AccessToken {
    std::string client_id;
    int64_t expires_ms = 0;
    int64_t grant = 0;  // the login the token descends from
  };
  struct RefreshToken {
    std::string client_id;
    int64_t grant = 0;
  };

  const RegisteredClient* FindClient(std::string_view client_id) const;
  Reply AuthorizationCodeGrant(const http::Form& form, int64_t now_ms);
  Reply RefreshGrant(const http::Form& form, int64_t now_ms);
  Reply DeviceCodeGrant(const http::Form& form, int64_t now_ms);
  // A token answer with a new access token and, when `with_refresh`, a new refresh token,
  // both belonging to `grant` (0: a new grant, for a login).
  Reply IssueTokens(const std::string& client_id, bool with_refresh, int64_t now_ms,
                    int64_t grant = 0);
  // Forgets every access and refresh token of `grant`.
  void RevokeGrant(int64_t grant);

  AuthSettings settings_;
  std::string base_url_;
  std::vector<RegisteredClient> clients_;
  std::map<std::string, Code, std::less<>> codes_;
  std::map<std::string, DeviceCode, std::less<>> device_codes_;
  std::map<std::string, AccessToken, std::less<>> access_tokens_;
  std::map<std::string, RefreshToken, std::less<>> refresh_tokens_;
  // Refresh tokens rotated away, and the grant each belonged to.
  std::map<std::string, int64_t, std::less<>> spent_refresh_tokens_;
  int64_t last_grant_ = 0;
};

}  // namespace ovl::devserver
