#include "auth/device_flow.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "auth/grants.h"

namespace ovl::auth {

namespace {

constexpr std::string_view kSlowDown = "slow_down";

// The device grant's default poll period, and what a slow_down adds to it.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
// Server-given lifetimes and periods are capped so time arithmetic cannot overflow.
constexpr int64_t kMaxDeviceSeconds = 1'000'000'000;

// What a poll waits beyond the interval: 2 % of it, at least 100 ms. A server that measures
// the interval between the polls it receives, on its own clock, then never sees one early.
std::chrono::milliseconds Margin(std::chrono::seconds interval) {
  return std::max(std::chrono::milliseconds(100), std::chrono::milliseconds(interval) / 50);
}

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

  // Each poll goes out no sooner than the current interval, plus a margin, after the
  // previous answer arrived (the first after the start): the server sent that answer
  // earlier still, so however it measures the spacing of polls (from the previous poll
  // received or answered, on a clock of its own), it never sees one early.
  SteadyTime last_answer = start;
  for (;;) {
    const SteadyTime due = last_answer + interval + Margin(interval);
    // The deadline wins a tie, so no poll goes out with codes that have expired.
    if (deadline <= due) {
      sleep_until(deadline);
      return Fail("timeout waiting for authorization");
    }
    sleep_until(due);

    auto token = poll();
    last_answer = clock.now();
    if (token) return token;
    const PollRefusal* refusal = token.error().Find<PollRefusal>();
    if (refusal != nullptr && refusal->error == kSlowDown) {
      // The server asks for slower polling: this and every later period grows by 5 s.
      interval += kSlowDownStep;
      continue;
    }
    // Any failure that mentions authorization_pending, whatever its status or its exact
    // code, means "not approved yet": a server or proxy that wraps the code is served too.
    if (token.error().message().find(kAuthorizationPending) != std::string::npos) continue;
    return Fail(token.error());
  }
}

}  // namespace ovl::auth
