/*
 * Runs first-use client registration against local peers and checks the resulting config, the
 * warning or success text and the file left on disk. The fixture sets APPDATA to a temporary
 * directory and holds one scripted peer, which Defaults() names as the authorization server. Most
 * tests script an answer or write a config file, run StartUpConfig, then inspect the outcome.
 * Others call DynamicClientRegistration or RegisterOnFirstUse directly, to control the URL, the
 * time limit or the config_found flag.
 */
#include "auth/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/fake_peer.h"
#include "support/temp_env.h"

namespace ovl::auth {
namespace {

using testing::FakePeer;
using testing::ModeOf;
using testing::RawPeer;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;
using namespace config;

// The start-up step's configuration: config.json, then registration on first use.
Result<Config> StartUpConfig(std::ostream& err, const Config& defaults) {
  auto loaded = Load(defaults);
  // Only a failed load is returned as an error. A failed registration shows up as text in `err`
  // and an empty client_id, and the caller still gets a config.
  if (!loaded) return Fail(loaded.error());
  RegisterOnFirstUse(loaded->config, loaded->found, err);
  return loaded->config;
}

class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : appdata_("APPDATA", dir_.path().string()) {}

  // Defaults whose authorization server is the fake peer.
  Config Defaults() const {
    Config c = DefaultConfig();
    c.auth_url = peer_.url();
    return c;
  }
  // The directory is made first because ofstream does not create parents. Binary mode keeps the
  // bytes unchanged on Windows, and the temporary stream closes at the end of its statement, so a
  // following Load sees the whole file.
  void WriteFile(const std::string& bytes) const {
    std::filesystem::create_directories(ConfigDir());
    std::ofstream(ConfigPath(), std::ios::binary) << bytes;
  }

  // Must stay declared before appdata_: members are initialised in declaration order, and appdata_
  // takes its value from dir_.path().
  TempDir dir_;
  ScopedEnv appdata_;
  FakePeer peer_;
  std::ostringstream err_;
};

TEST_F(RegistrationTest, FirstRunRegistersAndWritesTheFile) {
  peer_.On("POST", "/register", {201, R"({"client_id":"abc123","client_secret":"x"})"});
  auto loaded = StartUpConfig(err_, Defaults());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->client_id, "abc123");
  EXPECT_EQ(err_.str(), "Successfully registered client: abc123\n");

  // Comparing the whole file pins the key order, the two-space indent and the missing final
  // newline. It also shows that the client_secret in the answer is not stored.
  EXPECT_EQ(Slurp(ConfigPath()),
            "{\n  \"resource_url\": \"https://api.orvel.app\",\n  \"auth_url\": \"" + peer_.url() +
                "\",\n  \"client_id\": \"abc123\",\n  \"redirect_uri\": "
                "\"http://127.0.0.1:8788/callback\",\n  \"scope\": \"memory\"\n}");
  if (testing::kPosixModes) {
    EXPECT_EQ(ModeOf(ConfigPath()), 0644u);
    EXPECT_EQ(ModeOf(ConfigDir()), 0755u);
  }

  auto requests = peer_.Requests("POST", "/register");
  // ASSERT rather than EXPECT, since requests[0] below needs an element to exist.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The body is compared as text, so compact JSON with its keys in alphabetical order is part of
  // the expectation. The auth method "none" registers a public client, one without a secret.
  EXPECT_EQ(requests[0].body,
            R"({"client_name":"Orvel CLI","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1:8788/callback"],"response_types":["code"],)"
            R"("scope":"memory","software_id":"ovl-cli","software_version":"0.4.0",)"
            R"("token_endpoint_auth_method":"none"})");
}

TEST_F(RegistrationTest, FirstRunWithUnreachableServerWarnsAndWritesNothing) {
  Config defaults = DefaultConfig();
  // Nothing is expected to listen on loopback port 1, so the connection fails without any traffic
  // leaving the machine.
  defaults.auth_url = "http://127.0.0.1:1";
  auto loaded = StartUpConfig(err_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->client_id, "");
  const std::string err = err_.str();
  // Only the two ends of the message are pinned; the text between them is the connection error,
  // which can differ between systems.
  EXPECT_TRUE(
      err.starts_with("Warning: Dynamic client registration failed: registration request failed: "))
      << err;
  EXPECT_TRUE(
      err.ends_with("\nYou may need to set client_id manually in " + ConfigPath().string() + "\n"))
      << err;
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

TEST_F(RegistrationTest, RegistrationFailuresBecomeOneWarning) {
  struct Case {
    int status;
    std::string body;
    std::string cause;
  };
  // An error without a description still leaves the " - " separator at the end. A body that is not
  // JSON falls back to the status number. The last case has a usable client_id but status 200, and
  // still counts as a failure.
  const Case cases[] = {
      {400, R"({"error":"invalid_client_metadata","error_description":"bad uri"})",
       "registration failed: invalid_client_metadata - bad uri"},
      {400, R"({"error":"invalid_request"})", "registration failed: invalid_request - "},
      {500, "<html>oops</html>", "registration failed: HTTP 500"},
      {200, R"({"client_id":"abc"})", "registration failed: HTTP 200"},
  };
  for (const Case& c : cases) {
    // A new peer for each case, because a FakePeer keeps its last queued answer. With a shared one
    // the second case would get the first case's invalid_client_metadata answer again.
    FakePeer peer;
    peer.On("POST", "/register", {c.status, c.body});
    // The file's auth_url has to win over the one from Defaults(): peer_ has no route in this test
    // and would answer 404.
    WriteFile(R"({"client_id":"","auth_url":")" + peer.url() + R"("})");
    std::ostringstream err;
    auto loaded = StartUpConfig(err, Defaults());
    ASSERT_TRUE(loaded);
    // With a config file present the warning ends after the cause; the tests without a file expect
    // a second line about setting client_id manually.
    EXPECT_EQ(err.str(), "Warning: Dynamic client registration failed: " + c.cause + "\n");
  }
}

TEST_F(RegistrationTest, EmptyObjectGetsDefaultsAndIsRewrittenAfterRegistration) {
  WriteFile("{}");
  peer_.On("POST", "/register", {201, R"({"client_id":"new"})"});
  auto loaded = StartUpConfig(err_, Defaults());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->resource_url, kDefaultResourceURL);
  EXPECT_EQ(loaded->scope, "memory");
  EXPECT_NE(Slurp(ConfigPath()).find("\"client_id\": \"new\""), std::string::npos);
  EXPECT_NE(Slurp(ConfigPath()).find("\"scope\": \"memory\""), std::string::npos);
}

TEST_F(RegistrationTest, AnswerWithoutClientIdIsAFailureAndWritesNothing) {
  // A missing, an empty and a null client_id must all give the same failure, even though the
  // status is 201.
  for (const std::string body : {"{}", R"({"client_id":""})", R"({"client_id":null})"}) {
    FakePeer peer;
    peer.On("POST", "/register", {201, body});
    Config defaults = DefaultConfig();
    defaults.auth_url = peer.url();
    std::ostringstream err;
    auto loaded = StartUpConfig(err, defaults);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->client_id, "");
    EXPECT_EQ(err.str(),
              "Warning: Dynamic client registration failed: registration response has no "
              "client_id\nYou may need to set client_id manually in " +
                  ConfigPath().string() + "\n")
        << body;
    EXPECT_FALSE(std::filesystem::exists(ConfigPath())) << body;
  }
}

TEST_F(RegistrationTest, FilledDefaultsAreNotWrittenBack) {
  // The client_id is set, so no registration is due. 1e999 is beyond the range of a double, and
  // sits under an extra key that must not make the load fail.
  const std::string file = R"({"RESOURCE_URL":"","client_id":"keep","extra":[1e999,2]})";
  WriteFile(file);
  auto loaded = StartUpConfig(err_, Defaults());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->resource_url, kDefaultResourceURL);
  EXPECT_EQ(loaded->client_id, "keep");
  // Byte equality shows that the default filled in for the empty URL stayed in memory only.
  EXPECT_EQ(Slurp(ConfigPath()), file);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RegistrationTest, TrailingSlashInAuthURLIsNotNormalised) {
  Config c = DefaultConfig();
  c.auth_url = peer_.url() + "/";
  // The base URL ending in "/" plus "/register" gives "//register". Routes match the raw path
  // exactly, so a request for "/register" would get a 404 here.
  peer_.On("POST", "//register", {201, R"({"client_id":"x"})"});
  auto id = DynamicClientRegistration(c);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "x");
}

// A peer that accepts connections (they wait in its backlog) and never answers: the
// registration must still end, bounded by its time limit.
TEST_F(RegistrationTest, SilentServerEndsAtTheTimeLimit) {
  const auto silent = testing::LoopbackSocket::Listening();
  ASSERT_TRUE(silent.ok());
  Config c = DefaultConfig();
  c.auth_url = "http://127.0.0.1:" + std::to_string(silent.port());

  // A limit of 300 ms in place of the default keeps this test short.
  RegisterOnFirstUse(c, /*config_found=*/false, err_, std::chrono::milliseconds(300));
  EXPECT_TRUE(err_.str().starts_with(
      "Warning: Dynamic client registration failed: registration request failed: POST "))
      << err_.str();
  EXPECT_NE(err_.str().find("timed out"), std::string::npos) << err_.str();
  EXPECT_EQ(c.client_id, "");
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

// Answers that would hang or exhaust the program end as a warning: a silent peer at the
// default time limit (about 30 s, and not sooner), an endless body at the size limit, a
// redirect without following it.
TEST_F(RegistrationTest, HostilePeersEndAsWarnings) {
  RawPeer silent([](RawPeer::Socket fd) { RawPeer::ReadUntilClosed(fd); });
  RawPeer endless([](RawPeer::Socket fd) {
    RawPeer::ReadHead(fd);
    if (!RawPeer::SendAll(fd, "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // The chunk's size line is hexadecimal: 10000 is 65536, the number of spaces that follow. The
    // loop below ends when sending fails, once the client has dropped the connection.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    while (RawPeer::SendAll(fd, chunk)) {
    }
  });
  // Target of the redirect. It has no script, but it records requests, so an empty record at the
  // end proves that the redirect was not followed.
  FakePeer elsewhere;
  peer_.On("POST", "/register", {307, "", {{"Location", elsewhere.url() + "/register"}}});

  const auto started = std::chrono::steady_clock::now();
  struct Case {
    std::string auth_url, cause;
    bool waits = false;  // ends at the time limit
  } cases[] = {
      {silent.url(),
       "registration request failed: POST " + silent.url() +
           "/register: Operation timed out after ",
       true},
      {endless.url(),
       "registration request failed: POST " + endless.url() + "/register: response too large\n"},
      {peer_.url(), "registration request failed: POST " + peer_.url() +
                        "/register: redirect not followed: 307 Temporary Redirect to " +
                        elsewhere.url() + "/register\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_url);
    Config config = DefaultConfig();
    config.auth_url = c.auth_url;
    std::ostringstream err;
    const auto began = std::chrono::steady_clock::now();
    RegisterOnFirstUse(config, /*config_found=*/true, err);  // the default limit of 30 s
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
    if (c.waits) {
      // A margin of 5 s on either side of the 30 s limit: ending too early is a failure as much as
      // ending too late.
      EXPECT_GE(took_ms, 25'000);
      EXPECT_LT(took_ms, 35'000);
    }
    EXPECT_TRUE(err.str().starts_with("Warning: Dynamic client registration failed: " + c.cause))
        << err.str();
    EXPECT_EQ(config.client_id, "");
  }
  // The silent case alone takes at least 25 s, so this leaves at most about 10 s for the other
  // two, which must not run into the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(35));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));
}

}  // namespace
}  // namespace ovl::auth
