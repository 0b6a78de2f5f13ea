#include "cli/login.h"

#include <chrono>
#include <string>
#include <utility>

#include "auth/callback_server.h"
#include "auth/grants.h"
#include "auth/pkce.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "net/http.h"
#include "platform/clock.h"
#include "token/token.h"

namespace ovl::cli {
namespace {

constexpr const char* kBrowserNotOpened =
    "(Browser open not implemented, please visit URL manually)";

// "5 minutes", "1 minute", "90 seconds": how long the browser login waits.
std::string DurationText(std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  if (seconds >= 60 && seconds % 60 == 0) {
    const auto minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Stores the token and reports the login.
Status FinishLogin(Context& ctx, token::Token token) {
  const std::string expires_at = FormatRFC3339Local(token.ExpiresAt());
  ctx.tokens->Set(std::move(token));
  if (auto saved = ctx.tokens->Save(); !saved) return Wrap("saving token", saved.error());
  ctx.out << "Successfully authenticated!\n";
  if (ctx.human) {
    ctx.out << "Token expires at: " << expires_at << "\n" << std::flush;
    return {};
  }
  return OutputEnvelope(ctx.out, [&](json::Writer& w) {
    w.BeginObject();
    w.Member("expires_at", expires_at);
    w.Member("logged_in", true);
    w.EndObject();
  });
}

}  // namespace

Status RunLogin(Context& ctx, const LoginOptions& options) {
  const LoginSettings settings;
  return options.device ? RunDeviceFlow(ctx, settings) : RunBrowserFlow(ctx, settings);
}

void OpenBrowser(std::ostream& out) { out << kBrowserNotOpened << "\n" << std::flush; }

Status RunBrowserFlow(Context& ctx, const LoginSettings& settings) {
  auto pkce = auth::GeneratePKCE();
  if (!pkce) return Wrap("generating PKCE", pkce.error());
  auto state = auth::GenerateState();
  if (!state) return Wrap("generating state", state.error());

  const config::Config& c = *ctx.config;
  // auth_url goes in as configured; the scope is sent only with the token request.
  const std::string address =
      c.auth_url + "/authorize?response_type=code&client_id=" + http::QueryEscape(c.client_id) +
      "&redirect_uri=" + http::QueryEscape(c.redirect_uri) +
      "&code_challenge=" + http::QueryEscape(pkce->challenge) +
      "&code_challenge_method=S256&state=" + http::QueryEscape(*state);
  ctx.out << "Opening browser for authentication...\n"
          << "If browser doesn't open, visit:\n"
          << address << "\n";
  OpenBrowser(ctx.out);

  // Someone at a terminal learns what the silent wait is for and how to leave it (a server
  // that shows the browser an error page never calls back); scripts see nothing new.
  const auto tell_waiting = [&] {
    if (!IsTerminal(kStandardError)) return;
    ctx.err << "Waiting up to " << DurationText(settings.callback_wait)
            << " for the browser to return to " << text::EscapeControls(c.redirect_uri)
            << " (Ctrl-C to stop, or run `ovr login --device` instead)\n"
            << std::flush;
  };
  auto code = auth::WaitForCallback(c.redirect_uri, *state, settings.callback_wait, tell_waiting);
  if (!code) return Wrap("waiting for callback", code.error());
  ctx.out << "Got authorization code, exchanging for tokens...\n" << std::flush;

  http::Client client(settings.request_timeout);
  auto answer = auth::ExchangeCode(client, c, *code, pkce->verifier);
  if (!answer) return Wrap("exchanging code", answer.error());
  return FinishLogin(ctx, token::FromResponse(*answer, ctx.tokens->Now()));
}

Status RunDeviceFlow(Context& ctx, const LoginSettings& settings) {
  const config::Config& c = *ctx.config;
  http::Client client(settings.request_timeout);
  auto device = auth::RequestDeviceAuthorization(client, c);
  if (!device) return Fail(device.error());

  // verification_uri is the member the device grant requires; the complete address is
  // optional, so fall back rather than show no address at all.
  const std::string& visit = device->verification_uri_complete.empty()
                                 ? device->verification_uri
                                 : device->verification_uri_complete;
  // Both come from the server and go to a terminal: control characters are shown, not run.
  ctx.out << "Device Login\n\n"
          << "User code: " << text::EscapeControls(device->user_code) << "\n\n"
          << "Visit this URL to authenticate: " << text::EscapeControls(visit) << "\n\n"
          << "Waiting for authorization...\n";
  OpenBrowser(ctx.out);

  const auth::PollClock clock{settings.now, settings.sleep_until};
  auto answer = auth::PollUntilAuthorized(
      *device, clock, [&] { return auth::PollDeviceToken(client, c, device->device_code); });
  if (!answer) return Fail(answer.error());
  return FinishLogin(ctx, token::FromResponse(*answer, ctx.tokens->Now()));
}

}  // namespace ovl::cli
