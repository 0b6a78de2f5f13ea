#include "auth/device_flow.h"

#include <algorithm>
#include <string>
#include <thread>

#include "auth/grants.h"

namespace ovl::auth {

namespace {

constexpr const char* kAuthorizationPending = "authorization_pending";
constexpr const char* kSlowDown = "slow_down";

// The device grant's default poll period, and what a slow_down adds to it.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
// Server-given lifetimes and periods are capped so time arithmetic cannot overflow.
constexpr int64_t kMaxDeviceSeconds = 1'000'000'000;

}  // namespace

Result<TokenResponse> PollUntilAuthorized(const DeviceAuthorizationResponse& device,
                                          const PollClock& clock,
                                          const std::function<Result<TokenResponse>()>& poll) {
  std::function<void(SteadyTime)> sleep_until = clock.sleep_until;
  if (!sleep_until) sleep_until = [](SteadyTime t) { std::this_thread::sleep_until(t); };
  // A period of 0 or less cannot tick: use the grant's default.
  std::chrono::seconds interval =
      device.interval > 0 ? std::chrono::seconds(std::min(device.interval, kMaxDeviceSeconds))
                          : kDefaultInterval;
  const SteadyTime start = clock.now();
  const SteadyTime deadline =
      start + std::chrono::seconds(std::clamp<int64_t>(device.expires_in, 0, kMaxDeviceSeconds));

  // Ticks fall on a grid of `interval` from the last start of the ticker. A poll that
  // outlasts periods leaves one tick waiting (taken at once) and drops the others.
  SteadyTime last_tick = start;
  for (;;) {
    SteadyTime tick = last_tick + interval;
    if (const SteadyTime now = clock.now(); tick <= now) {
      tick = last_tick + interval * ((now - last_tick) / interval);
    }
    // The deadline wins a tie, so no poll goes out with codes that have expired.
    if (deadline <= tick) {
      sleep_until(deadline);
      return Fail("timeout waiting for authorization");
    }
    sleep_until(tick);
    last_tick = tick;

    auto token = poll();
    if (token) return token;
    const Error& failure = token.error();
    if (failure.message().find(kAuthorizationPending) != std::string::npos) continue;
    if (const PollRefusal* refusal = failure.Find<PollRefusal>();
        refusal && refusal->error == kSlowDown) {
      // The server asks for slower polling: this and every later period grows by 5 s,
      // counted from its answer.
      interval += kSlowDownStep;
      last_tick = clock.now();
      continue;
    }
    return Fail(failure);
  }
}

}  // namespace ovl::auth
