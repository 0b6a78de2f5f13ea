#pragma once

#include <chrono>
#include <functional>

#include "auth/device_flow.h"
#include "base/error.h"
#include "cli/context.h"

// The two ways of signing in as the user sees them: the browser flow (authorization code
// with PKCE, received by a loopback callback server) and the device authorization flow.
// RunLogin (commands.h) picks one; the flows are declared here so tests can drive them.
namespace ovl::cli {

using auth::SteadyTime;

// Values a login works with that tests replace.
struct LoginSettings {
  // Limit for each request to the authorization server.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // How long the callback server waits for the browser's redirect.
  std::chrono::milliseconds callback_wait = std::chrono::seconds(300);
  // The device flow's clock and its wait for the next poll or the deadline.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(SteadyTime)> sleep_until;  // empty: std::this_thread::sleep_until
};

// The browser flow. Fails with "generating PKCE: ...", "generating state: ...",
// "waiting for callback: ...", "exchanging code: ..." or "saving token: ...".
Status RunBrowserFlow(Context& ctx, const LoginSettings& settings = {});

// The device authorization flow. Fails with "requesting device code: ...", "device
// authorization failed: <body>", "parsing device response: ...", "timeout waiting for
// authorization", a poll's failure unchanged, or "saving token: ...".
Status RunDeviceFlow(Context& ctx, const LoginSettings& settings = {});

// Opens nothing: writes "(Browser open not implemented, please visit URL manually)" and
// flushes, so the lines before it reach a pipe while the login waits.
void OpenBrowser(std::ostream& out);

}  // namespace ovl::cli
