// logout: revokes the stored token at the authorization server when it offers revocation,
// then removes the token file. Needs no network to succeed.
#include <string>

#include "auth/revoke.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "net/debug_log.h"
#include "platform/files.h"
#include "token/token.h"

namespace ovl::cli {
namespace {

struct LogoutResult {
  bool removed = false;  // a token file was there and is gone
  bool revoked = false;  // the server accepted the revocation
  std::string revocation_error;
};

}  // namespace

Status RunLogout(Context& ctx) {
  // The configuration as the start-up step reads it, but without registering the client:
  // signing out must not talk to the server for anything but the revocation.
  auto loaded_config = config::Load();
  if (!loaded_config) return Wrap("loading config", loaded_config.error());
  ctx.config = std::make_unique<config::Config>(std::move(loaded_config->config));
  const config::Config& config = *ctx.config;
  const std::filesystem::path path = config.TokenPath();

  LogoutResult result;
  auto token = token::Load(path);
  if (!token) {
    // A token file that cannot be read is removed all the same: signing out is the way
    // out of a broken login.
    debug::Log("logout: " + token.error().message() + "; removing it without revocation");
  } else if (*token) {
    const token::Token& t = **token;
    const bool refresh = t.HasRefreshToken();
    const std::string& secret = refresh ? t.refresh_token : t.access_token;
    if (!secret.empty()) {
      http::Client client(auth::kRevokeTimeout);
      auto revoked =
          auth::RevokeToken(client, config, secret, refresh ? "refresh_token" : "access_token");
      if (!revoked) {
        result.revocation_error = revoked.error().message();
      } else {
        result.revoked = *revoked == auth::Revocation::kRevoked;
        if (!result.revoked) debug::Log("logout: the authorization server offers no revocation");
      }
    }
  }

  auto removed = token::Remove(path);
  if (!removed) return Fail(removed.error());
  result.removed = *removed;
  debug::Log(std::string("logout: ") + (result.removed ? "removed " : "no token file at ") +
             path.string());

  if (ctx.human) {
    std::string line;
    if (!result.removed) {
      line = "Not logged in: no token file at " + path.string();
    } else if (result.revoked) {
      line = "Logged out: token revoked and " + path.string() + " removed";
    } else {
      line = "Logged out: " + path.string() + " removed";
    }
    if (!result.revocation_error.empty()) {
      line += "; the token was not revoked: " + text::EscapeControls(result.revocation_error);
    }
    ctx.out << line << "\n";
    ctx.out.flush();
    if (!ctx.out) return Fail("write /dev/stdout: output error");
    return {};
  }
  return OutputEnvelope(ctx.out, [&](json::Writer& w) {
    w.BeginObject();
    w.Member("removed", result.removed);
    if (!result.revocation_error.empty()) w.Member("revocation_error", result.revocation_error);
    w.Member("revoked", result.revoked);
    w.EndObject();
  });
}

}  // namespace ovl::cli
