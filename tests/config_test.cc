#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_peer.h"
#include "support/temp_env.h"

namespace ovl::config {
namespace {

using testing::FakePeer;
using testing::ModeOf;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : appdata_("APPDATA", dir_.path().string()) {}

  // Defaults whose authorization server is the fake peer.
  Config Defaults() const {
    Config c = DefaultConfig();
    c.auth_url = peer_.url();
    return c;
  }
  void WriteFile(const std::string& bytes) const {
    std::filesystem::create_directories(ConfigDir());
    std::ofstream(ConfigPath(), std::ios::binary) << bytes;
  }

  TempDir dir_;
  ScopedEnv appdata_;
  FakePeer peer_;
  std::ostringstream err_;
};

TEST_F(ConfigTest, FirstRunRegistersAndWritesTheFile) {
  peer_.On("POST", "/register", {201, R"({"client_id":"abc123","client_secret":"x"})"});
  auto loaded = Load(err_, Defaults());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->client_id, "abc123");
  EXPECT_EQ(err_.str(), "Successfully registered client: abc123\n");

  EXPECT_EQ(Slurp(ConfigPath()),
            "{\n  \"resource_url\": \"https://api.orvel.app\",\n  \"auth_url\": \"" + peer_.url() +
                "\",\n  \"client_id\": \"abc123\",\n  \"redirect_uri\": "
                "\"http://127.0.0.1:8788/callback\",\n  \"scope\": \"memory\"\n}");
  EXPECT_EQ(ModeOf(ConfigPath()), 0644u);
  EXPECT_EQ(ModeOf(ConfigDir()), 0755u);

  auto requests = peer_.Requests("POST", "/register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"client_name":"Orvel CLI","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1:8788/callback"],"response_types":["code"],)"
            R"("scope":"memory","software_id":"ovl-cli","software_version":"0.4.0",)"
            R"("token_endpoint_auth_method":"none"})");
}

TEST_F(ConfigTest, FirstRunWithUnreachableServerWarnsAndWritesNothing) {
  Config defaults = DefaultConfig();
  defaults.auth_url = "http://127.0.0.1:1";
  auto loaded = Load(err_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->client_id, "");
  const std::string err = err_.str();
  EXPECT_TRUE(
      err.starts_with("Warning: Dynamic client registration failed: registration request failed: "))
      << err;
  EXPECT_TRUE(
      err.ends_with("\nYou may need to set client_id manually in " + ConfigPath().string() + "\n"))
      << err;
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(ConfigTest, RegistrationFailuresBecomeOneWarning) {
  struct Case {
    int status;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_client_metadata","error_description":"bad uri"})",
       "registration failed: invalid_client_metadata - bad uri"},
      {400, R"({"error":"invalid_request"})", "registration failed: invalid_request - "},
      {500, "<html>oops</html>", "registration failed: HTTP 500"},
      {200, R"({"client_id":"abc"})", "registration failed: HTTP 200"},
  };
  for (const Case& c : cases) {
    FakePeer peer;
    peer.On("POST", "/register", {c.status, c.body});
    WriteFile(R"({"client_id":"","auth_url":")" + peer.url() + R"("})");
    std::ostringstream err;
    auto loaded = Load(err, Defaults());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(err.str(), "Warning: Dynamic client registration failed: " + c.cause + "\n");
  }
}

TEST_F(ConfigTest, EmptyObjectGetsDefaultsAndIsRewrittenAfterRegistration) {
  WriteFile("{}");
  peer_.On("POST", "/register", {201, R"({"client_id":"new"})"});
  auto loaded = Load(err_, Defaults());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->resource_url, kDefaultResourceURL);
  EXPECT_EQ(loaded->scope, "memory");
  EXPECT_NE(Slurp(ConfigPath()).find("\"client_id\": \"new\""), std::string::npos);
  EXPECT_NE(Slurp(ConfigPath()).find("\"scope\": \"memory\""), std::string::npos);
}

TEST_F(ConfigTest, RegistrationWithoutClientIdStillCountsAsSuccess) {
  peer_.On("POST", "/register", {201, "{}"});
  auto loaded = Load(err_, Defaults());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(err_.str(), "Successfully registered client: \n");
  EXPECT_NE(Slurp(ConfigPath()).find("\"client_id\": \"\""), std::string::npos);
}

TEST_F(ConfigTest, FilledDefaultsAreNotWrittenBack) {
  const std::string file = R"({"RESOURCE_URL":"","client_id":"keep","extra":[1e999,2]})";
  WriteFile(file);
  auto loaded = Load(err_, Defaults());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->resource_url, kDefaultResourceURL);
  EXPECT_EQ(loaded->client_id, "keep");
  EXPECT_EQ(Slurp(ConfigPath()), file);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ConfigTest, UnreadableOrMalformedFilesFail) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"{", "parsing config: "},
      {"", "parsing config: "},
      {R"({"client_id":5})", "parsing config: "},
      {R"({"scope":"a"} {})", "parsing config: "},
  };
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    auto loaded = Load(err_, Defaults());
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_TRUE(loaded.error().message().starts_with(c.prefix)) << loaded.error().message();
  }
  std::filesystem::remove(ConfigPath());
  std::filesystem::create_directories(ConfigPath());
  auto loaded = Load(err_, Defaults());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("reading config: ")) << loaded.error().message();
}

TEST_F(ConfigTest, NullMembersStayEmptyAndTokenFileIsKept) {
  WriteFile(R"({"client_id":"id","scope":null,"token_file":"rel/tok.json"})");
  auto loaded = Load(err_, Defaults());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->scope, "memory");
  EXPECT_EQ(loaded->TokenPath(), std::filesystem::path("rel/tok.json"));
  Config plain = DefaultConfig();
  EXPECT_EQ(plain.TokenPath(), ConfigDir() / "token.json");
  EXPECT_EQ(Encode(*loaded).find("token_file") != std::string::npos, true);
  EXPECT_EQ(Encode(plain).find("token_file"), std::string::npos);
}

TEST_F(ConfigTest, ConfigDirFallsBackToHome) {
  ScopedEnv empty_appdata("APPDATA", "");
  ScopedEnv home("HOME", "/home/someone//x/../");
  EXPECT_EQ(ConfigDir(), std::filesystem::path("/home/someone/AppData/Roaming/orvel"));
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(ConfigDir(), std::filesystem::path("AppData/Roaming/orvel"));
}

TEST_F(ConfigTest, OvrConfigDirNamesTheDirectoryItself) {
  {
    ScopedEnv chosen("OVR_CONFIG_DIR", (dir_.path() / "second" / "").string());
    EXPECT_EQ(ConfigDir(), dir_.path() / "second");
    EXPECT_EQ(ConfigPath(), dir_.path() / "second" / "config.json");
    EXPECT_EQ(DefaultConfig().TokenPath(), dir_.path() / "second" / "token.json");
  }
  // Empty counts as unset: the APPDATA rule applies.
  ScopedEnv empty("OVR_CONFIG_DIR", "");
  EXPECT_EQ(ConfigDir(), dir_.path() / "orvel");
}

TEST_F(ConfigTest, TrailingSlashInAuthURLIsNotNormalised) {
  Config c = DefaultConfig();
  c.auth_url = peer_.url() + "/";
  peer_.On("POST", "//register", {201, R"({"client_id":"x"})"});
  auto id = c.DynamicClientRegistration();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "x");
}

}  // namespace
}  // namespace ovl::config
