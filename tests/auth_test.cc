#include <gtest/gtest.h>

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
  EXPECT_EQ(requests[0].body, "client_id=cli-1&token=r+t%2B1&token_type_hint=refresh_token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  // Nobody listening: the HTTP client's failure, unchanged.
  config.auth_url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto unreachable = RevokeToken(client, config, "t", "access_token");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("POST " + config.auth_url + "/revoke: "))
      << unreachable.error().message();
}

}  // namespace
}  // namespace ovl::auth
