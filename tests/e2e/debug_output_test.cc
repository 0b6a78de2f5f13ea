// --debug and OVR_DEBUG: one line per exchange and token decision on stderr, no secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "support/fake_peer.h"
#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;
using testing::ScriptedResponse;

// Body of the answer to a successful store; the adjacent literals join into one JSON object.
constexpr char kStored[] =
    R"({"id":"m1","content":"c","source":"ovl","created_at":"2024-05-01","importance":0,)"
    R"("paths":["p"],"tags":[]})";

// Prepares one store that takes the longest way through the token logic: refresh an expired token,
// be refused with 401, refresh again, repeat the request and get 201. The test bodies just run
// commands against this state.
class DebugOutputTest : public ::testing::Test {
 protected:
  DebugOutputTest() {
    env_.WriteConfigFor(peer_.url());
    // Expired, with a refresh token: the store refreshes first.
    const auto long_ago = static_cast<long long>(std::time(nullptr)) - 7200;
    // Obtained 7200 s ago with a lifetime of 3600 s, the token ran out an hour ago. The old and
    // new tokens all contain SECRET, so one search finds a leak of any of them.
    env_.WriteToken(
        R"({"access_token":"old-acc-SECRET","refresh_token":"old-ref-SECRET","token_type":"Bearer",)"
        R"("expires_in":3600,"obtained_at":)" +
        std::to_string(long_ago) + "}");
    peer_.On("POST", "/token",
             ScriptedResponse(200, R"({"access_token":"new-acc-SECRET","refresh_token":)"
                                   R"("new-ref-SECRET","token_type":"Bearer","expires_in":3600})"));
    // The first store is refused once: the client refreshes again and repeats it.
    peer_.On("POST", "/v1/memories", ScriptedResponse(401, R"({"error":"unauthorized"})"));
    peer_.On("POST", "/v1/memories", ScriptedResponse(201, kStored));
  }

  FakePeer peer_;
  OvrEnv env_;
};

TEST_F(DebugOutputTest, LogsExchangesAndDecisionsWithoutSecrets) {
  auto r = env_.Run({"store", "--content", "c", "--paths", "p", "--debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& log = r.err;
  const std::string url = peer_.url();
  // Fragments expected in this order, with gaps allowed between them. The second refresh, between
  // the 401 decision and the 201, is not listed. The refresh token's value must be replaced by
  // <redacted> in the logged form.
  const std::string lines[] = {
      "debug: configuration file: " + testing::AsPrinted(env_.config_path()) + "\n",
      "debug: token file: " + testing::AsPrinted(env_.token_path()) + "\n",
      "; expired or within 300 s of it, refreshing\n",
      "debug: http: POST " + url + "/token -> 200 OK, ",
      "; form: grant_type=refresh_token&refresh_token=<redacted>&scope=memory\n",
      "debug: http: POST " + url + "/v1/memories -> 401 Unauthorized, 44 bytes sent, ",
      "debug: token: the service answered 401; refreshing once and repeating the request\n",
      "debug: http: POST " + url + "/v1/memories -> 201 Created, 44 bytes sent, ",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    // The search resumes after the previous match, so a fragment that appears too early does not
    // count. A miss has to stop the test, since adding to npos would wrap around and restart near
    // the beginning.
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    at = found + line.size();
  }
  // Every line is a debug line, each exchange is one line with its time.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(-> 201 Created, 44 bytes sent, \d+ bytes received, \d+ ms\n)")));
  EXPECT_TRUE(log.ends_with('\n')) << log;
  // Walks the log line by line. Without a further newline, find gives npos, which min cuts to the
  // log's size; start then passes the end and the loop stops.
  for (size_t start = 0; start < log.size();) {
    const size_t end = std::min(log.find('\n', start), log.size());
    EXPECT_TRUE(log.compare(start, 7, "debug: ") == 0) << log.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  // The command's own result must not show a token either.
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
}

// Runs status, which decides from the files alone: the expired token is reported but not
// refreshed, so the peer sees no request. Both 1 and yes turn the output on, while 0 counts as
// off, the same as leaving the variable unset.
TEST_F(DebugOutputTest, EnvironmentTurnsItOnAndItIsOffByDefault) {
  auto quiet = env_.Run({"status"});
  EXPECT_EQ(quiet.err, "");
  for (const std::string value : {"1", "yes"}) {
    auto r = env_.Run({"status"}, {{"OVR_DEBUG", value}});
    EXPECT_TRUE(r.err.starts_with("debug: configuration file: ")) << r.err;
    EXPECT_EQ(r.out, quiet.out);  // stdout is unchanged
  }
  EXPECT_EQ(env_.Run({"status"}, {{"OVR_DEBUG", "0"}}).err, "");
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace ovl
