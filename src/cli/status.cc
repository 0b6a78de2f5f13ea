/*
 * Prints the version line, or the login state as one flat JSON object without the data envelope.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "json/writer.h"
#include "version/version.h"

namespace ovl::cli {

Status RunVersion(Context& ctx) {
  ctx.out << version::Full() << '\n';
  ctx.out.flush();
  return {};
}

Status RunStatus(Context& ctx) {
  token::Manager& tokens = *ctx.tokens;
  const bool logged_in = tokens.IsLoggedIn();
  bool token_valid = logged_in;
  const bool needs_refresh = tokens.NeedsRefresh();
  if (logged_in) {
    auto token = tokens.Get();
    // The expiry is judged by the token manager's own clock.
    if (token && *token) token_valid = (*token)->IsValid() && !(*token)->IsExpired(tokens.Now());
  }
  return OutputJSON(ctx.out, [&](json::Writer& w) {
    w.BeginObject();
    // True even when nobody is logged in: that is an answer, not a failure.
    w.Member("success", true);
    w.Member("logged_in", logged_in);
    w.Member("token_valid", token_valid);
    w.Member("needs_refresh", needs_refresh);
    w.Member("resource_url", ctx.config->resource_url);
    w.EndObject();
  });
}

}  // namespace ovl::cli
