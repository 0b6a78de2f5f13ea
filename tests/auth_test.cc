/*
 * Checks two parts of the auth code: asking a server to revoke a token, and deciding after a
 * failed poll whether device login goes on. The revocation test runs RevokeToken over HTTP against
 * a fake peer that answers each case with a scripted status, then reads back the recorded request,
 * and last points the same client at a port where nothing listens. The polling test uses no
 * network: it hands PollUntilAuthorized a clock and a poll function made of lambdas over local
 * variables, so waiting takes no real time.
 */
#include <gtest/gtest.h>

#include "auth/device_flow.h"
#include "auth/grants.h"
#include "auth/revoke.h"
#include "support/fake_peer.h"
#include "support/temp_env.h"

namespace ovl::auth {
namespace {

using testing::FakePeer;

TEST(AuthTest, RevokeSendsTheTokenAndReadsTheAnswer) {
  FakePeer peer;
  config::Config config = config::DefaultConfig();
  config.auth_url = peer.url();
  config.client_id = "cli-1";
  http::Client client(std::chrono::seconds(5));

  struct Case {
    int status;
    std::optional<Revocation> want;  // nullopt: a failure
    std::string message;
  };
  const Case cases[] = {
      {200, Revocation::kRevoked, ""},
      {404, Revocation::kNotOffered, ""},
      {405, Revocation::kNotOffered, ""},
      {400, std::nullopt, "revocation refused: 400 Bad Request"},
      {503, std::nullopt, "revocation refused: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // Set again for each case before the call. The lambda holds c by reference, which works
    // because RevokeToken sends its request within the same iteration.
    peer.OnHandler("POST", "/revoke", [&](const testing::RecordedRequest&) {
      return testing::ScriptedResponse(c.status, "{}");
    });
    auto got = RevokeToken(client, config, "r t+1", "refresh_token");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.status;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  const auto requests = peer.Requests("POST", "/revoke");
  ASSERT_FALSE(requests.empty());
  // The token "r t+1" is form-encoded: the space becomes "+" and the real plus becomes "%2B", so
  // the two stay distinct after decoding.
  EXPECT_EQ(requests[0].body, "client_id=cli-1&token=r+t%2B1&token_type_hint=refresh_token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  // Nobody listening: the HTTP client's failure, unchanged.
  config.auth_url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto unreachable = RevokeToken(client, config, "t", "access_token");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("POST " + config.auth_url + "/revoke: "))
      << unreachable.error().message();
}

// The polling loop's decision for each kind of failed poll: a failure whose message mentions
// authorization_pending polls again, a slow_down refusal polls again more slowly, anything
// else ends the login with that failure.
TEST(AuthTest, PollingGoesOnOnlyWhileTheFailureSaysPending) {
  struct Case {
    std::string name;
    Error failure;
    std::string message;  // empty: polls again
  } cases[] = {
      {"exact code", Error("authorization_pending", PollRefusal{"authorization_pending"}), ""},
      {"code inside a longer text", Error("x-authorization_pending-1", PollRefusal{"x"}), ""},
      {"503 body", Error("token request failed: upstream says authorization_pending"), ""},
      {"slow_down", Error("slow_down", PollRefusal{"slow_down"}), ""},
      {"access_denied", Error("access_denied", PollRefusal{"access_denied"}), "access_denied"},
      {"transport failure", Error::Wrap("POST https://a/token", Error("connection refused")),
       "POST https://a/token: connection refused"},
      {"transport failure mentioning it",
       Error::Wrap("POST https://a/token?authorization_pending", Error("timed out")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteadyTime now{};
    // Waiting until t just moves now forward to t; std::max keeps time from running backwards when
    // t has already passed.
    PollClock clock{[&] { return now; }, [&](SteadyTime t) { now = std::max(now, t); }};
    int polls = 0;
    DeviceAuthorizationResponse device;
    device.expires_in = 600;
    device.interval = 1;
    // The first poll fails with the case's failure and the second succeeds, so a count of 2 means
    // the loop went on and 1 means it stopped at the failure.
    auto result = PollUntilAuthorized(device, clock, [&]() -> Result<TokenResponse> {
      if (++polls == 2) return TokenResponse{};
      return Fail(c.failure);
    });
    if (c.message.empty()) {
      EXPECT_TRUE(result);
      EXPECT_EQ(polls, 2);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(polls, 1);
    }
  }
}

}  // namespace
}  // namespace ovl::auth
