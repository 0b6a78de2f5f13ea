// Signing out: the token file goes, whatever the server says about revocation, and no
// network is needed.
#include <gtest/gtest.h>

#include "support/fake_peer.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;
using testing::ScriptedResponse;

// Holds both tokens, so the tests can tell which one is sent for revocation. The access token ran
// out an hour after obtained_at, in 2023, so these runs also show that logout does not refresh
// first. It is an array, not a pointer, because a later test takes its length with sizeof.
constexpr char kToken[] =
    R"({"access_token":"acc-secret","refresh_token":"ref-secret","token_type":"Bearer",)"
    R"("expires_in":3600,"obtained_at":1700000000})";

// Builds the exact success output that results are compared with, byte for byte. The caller passes
// members already indented by four spaces, joined with ",\n" and without a final newline.
std::string Envelope(const std::string& data) {
  return "{\n  \"data\": {\n" + data + "\n  },\n  \"success\": true\n}\n";
}

TEST(LogoutTest, WithoutATokenSucceedsAndSendsNothing) {
  OvrEnv env;
  FakePeer peer;
  // No client id: the start-up step would register; logout does not.
  env.WriteConfig(R"({"resource_url":")" + peer.url() + R"(","auth_url":")" + peer.url() + R"("})");
  auto r = env.Run({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Envelope("    \"removed\": false,\n    \"revoked\": false"));
  EXPECT_EQ(r.err, "");
  auto human = env.Run({"logout", "--human"});
  EXPECT_EQ(human.out,
            "Not logged in: no token file at " + testing::AsPrinted(env.token_path()) + "\n");
  // Covers both runs above, plain and --human.
  EXPECT_TRUE(peer.Requests().empty());

  // No configuration at all: nothing is created.
  OvrEnv fresh;
  EXPECT_EQ(fresh.Run({"logout"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(fresh.config_dir()));
}

TEST(LogoutTest, RevokesTheRefreshTokenThenRemovesTheFile) {
  struct Case {
    int status;        // the revocation answer
    std::string data;  // the envelope's data members
    std::string human;
  };
  // A 404 counts as not revoked but carries no error, while a 400 adds revocation_error. In all
  // three cases the run exits 0 and the file is gone.
  const Case cases[] = {
      {200, "    \"removed\": true,\n    \"revoked\": true", "Logged out: token revoked and "},
      {404, "    \"removed\": true,\n    \"revoked\": false", "Logged out: "},
      {400,
       "    \"removed\": true,\n    \"revocation_error\": \"revocation refused: 400 Bad "
       "Request\",\n    \"revoked\": false",
       "Logged out: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each pass needs its own environment and peer: logout deletes the token file, and the request
    // counts below must be exactly one.
    for (const bool human : {false, true}) {
      OvrEnv env;
      FakePeer peer;
      env.WriteConfigFor(peer.url());
      env.WriteToken(kToken);
      peer.On("POST", "/revoke", ScriptedResponse(c.status, "{}"));
      auto r = human ? env.Run({"logout", "--human"}) : env.Run({"logout"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      if (human) {
        EXPECT_TRUE(r.out.starts_with(c.human + testing::AsPrinted(env.token_path()) + " removed"))
            << r.out;
        // Compares two booleans, so the phrase must appear for 400 and must be absent for 200 and
        // 404.
        EXPECT_EQ(r.out.find("not revoked") != std::string::npos, c.status == 400) << r.out;
      } else {
        EXPECT_EQ(r.out, Envelope(c.data));
      }
      EXPECT_FALSE(std::filesystem::exists(env.token_path()));
      const auto sent = peer.Requests("POST", "/revoke");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body,
                "client_id=test-client&token=ref-secret&token_type_hint=refresh_token");
      EXPECT_EQ(peer.Requests().size(), 1u);  // nothing but the revocation
    }
  }
}

TEST(LogoutTest, UnreachableServerOrBrokenTokenStillSignsOut) {
  OvrEnv env;
  env.WriteConfigFor("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()));
  // Only an access token: that is what gets revoked.
  env.WriteToken(R"({"access_token":"acc-secret","refresh_token":""})");
  auto r = env.Run({"logout"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the start is matched, because the port differs between runs.
  EXPECT_NE(r.out.find("\"revocation_error\": \"POST http://127.0.0.1:"), std::string::npos)
      << r.out;
  // Neither stream of output format matters here: the token value must not leak into the reported
  // error.
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(env.token_path()));

  // A token file that cannot be parsed is removed without a revocation.
  FakePeer peer;
  env.WriteConfigFor(peer.url());
  env.WriteToken("{\"access_token\": ");
  auto broken = env.Run({"logout"});
  EXPECT_EQ(broken.exit_code, 0) << broken.err;
  // There is no revocation_error member, since no revocation was attempted.
  EXPECT_EQ(broken.out, Envelope("    \"removed\": true,\n    \"revoked\": false"));
  EXPECT_FALSE(std::filesystem::exists(env.token_path()));
  EXPECT_TRUE(peer.Requests().empty());

  // The token path taken by a directory: a failure, reported as such.
  std::filesystem::create_directories(env.token_path());
  // The directory is empty, and std::filesystem::remove would delete an empty directory without
  // complaint; the run has to fail instead.
  auto failed = env.Run({"logout"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("removing token file: remove "), std::string::npos) << failed.out;
}

TEST(LogoutTest, OvrConfigDirChoosesTheFiles) {
  OvrEnv env;
  FakePeer peer;
  const auto other = env.dir() / "second-account";
  std::filesystem::create_directories(other);
  {
    // The default directory holds a token that must survive.
    env.WriteConfigFor(peer.url());
    env.WriteToken(kToken);
  }
  const std::string config = R"({"resource_url":")" + peer.url() + R"(","auth_url":")" +
                             peer.url() + R"(","client_id":"c2"})";
  // Written by hand because the env helpers write to the default directory.
  FILE* f = std::fopen((other / "config.json").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(config.data(), 1, config.size(), f);
  std::fclose(f);
  f = std::fopen((other / "token.json").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The size leaves out the terminating NUL, which would otherwise end up in the JSON file.
  std::fwrite(kToken, 1, sizeof(kToken) - 1, f);
  std::fclose(f);
  peer.On("POST", "/revoke", ScriptedResponse(200, "{}"));

  // Has to run before logout, which removes the token from this directory.
  auto status = env.Run({"status"}, {{"OVR_CONFIG_DIR", other.string()}});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  auto r = env.Run({"logout"}, {{"OVR_CONFIG_DIR", other.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(other / "token.json"));
  EXPECT_TRUE(std::filesystem::exists(env.token_path()));
  const auto sent = peer.Requests("POST", "/revoke");
  ASSERT_EQ(sent.size(), 1u);
  // The id c2 appears only in the second directory's config, so this shows that the configuration,
  // and not just the token, came from there. The "&" stops a longer id from matching.
  EXPECT_NE(sent[0].body.find("client_id=c2&"), std::string::npos);
}

}  // namespace
}  // namespace ovl
