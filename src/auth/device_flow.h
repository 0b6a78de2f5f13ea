#pragma once

#include <chrono>
#include <functional>

#include "auth/records.h"
#include "base/error.h"

// The device grant's polling schedule: when to poll, what to make of a refusal, when to
// give up.
namespace ovl::auth {

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock the polling loop reads and the wait it uses; tests replace both.
struct PollClock {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(SteadyTime)> sleep_until;  // empty: std::this_thread::sleep_until
};

// Calls `poll`, each time no sooner than `device.interval` seconds (5 when 0 or less) plus a
// margin (2 % of the interval, at least 100 ms) after the previous call returned (the first
// one that long after the start), until it returns a token, which is returned, or fails
// with a message that does not contain "authorization_pending", which is returned unchanged.
// A slow_down refusal (PollRefusal) adds 5 seconds to this and every later interval. When the
// codes expire first (device.expires_in), fails with "timeout waiting for authorization"; when
// a poll and the expiry fall due together, the expiry wins.
Result<TokenResponse> PollUntilAuthorized(const DeviceAuthorizationResponse& device,
                                          const PollClock& clock,
                                          const std::function<Result<TokenResponse>()>& poll);

}  // namespace ovl::auth
