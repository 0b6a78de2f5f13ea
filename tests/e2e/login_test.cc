// `ovr login` as a user runs it: the browser flow driven through its printed address, the
// device flow against a peer that approves on the second poll, a port that is taken, and
// where the callback server's module is looked for.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

#include "net/http.h"
#include "support/fake_peer.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::OvrEnv;
using testing::Slurp;

constexpr const char* kTokenAnswer =
    R"({"access_token":"secret-access","refresh_token":"secret-refresh","token_type":"Bearer","expires_in":3600})";

void WriteConfig(const OvrEnv& env, const std::string& auth_url, int callback_port) {
  env.WriteConfig("{\"auth_url\":\"" + auth_url +
                  "\",\"client_id\":\"cli\",\"redirect_uri\":\"http://127.0.0.1:" +
                  std::to_string(callback_port) + "/callback\",\"scope\":\"memory\"}");
}

// The expiry as the program prints it under TZ=UTC.
std::string ExpiryUTC(const std::string& token_file) {
  std::smatch m;
  if (!std::regex_search(token_file, m, std::regex("\"obtained_at\": (\\d+)")))
    return "<no obtained_at>";
  const std::time_t at = std::stoll(m[1]) + 3600;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The browser flow end to end, with the program's standard error sent to `error_output`.
// On a terminal, standard error says what the login waits for and how to leave the wait;
// standard output is the same either way.
void BrowserLoginWithHumanOutput(OvrEnv::ErrorOutput error_output) {
  const bool told = error_output == OvrEnv::ErrorOutput::kTerminal;  // the waiting line
  FakePeer peer;
  peer.On("POST", "/token", {200, kTokenAnswer});
  OvrEnv env;
  const int port = testing::FreeLoopbackPort();
  WriteConfig(env, peer.url(), port);

  auto login = env.Start({"login", "--human"}, {}, "/dev/null", error_output);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(login->ReadLine(10s).value_or("<none>"));
  ASSERT_EQ(lines[0], "Opening browser for authentication...");
  EXPECT_EQ(lines[1], "If browser doesn't open, visit:");
  EXPECT_EQ(lines[3], "(Browser open not implemented, please visit URL manually)");
  std::smatch state;
  ASSERT_TRUE(std::regex_search(lines[2], state, std::regex("&state=([A-Za-z0-9_-]{22})$")))
      << lines[2];

  // The browser, following the authorization server's redirect. The address is printed
  // just before the server listens, so a refused connection is tried again.
  http::Client browser(10s);
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  const http::Request callback{
      "GET", redirect_uri + "?code=c0de&state=" + state[1].str(), {{"Connection", "close"}}, {}};
  auto answer = browser.Do(callback);
  for (int i = 0; i < 500 && !answer; ++i) {
    std::this_thread::sleep_for(10ms);
    answer = browser.Do(callback);
  }
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "Authentication successful! You can close this window.");

  const auto result = login->Wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string token_file = Slurp(env.token_path());
  EXPECT_EQ(result.out, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] +
                            "\nGot authorization code, exchanging for tokens...\n"
                            "Successfully authenticated!\n"
                            "Token expires at: " +
                            ExpiryUTC(token_file) + "\n");
  // A terminal ends its lines in "\r\n".
  EXPECT_EQ(result.err, told ? "Waiting up to 5 minutes for the browser to return to " +
                                   redirect_uri +
                                   " (Ctrl-C to stop, or run `ovr login --device` instead)\r\n"
                             : "");
  EXPECT_NE(token_file.find("\"access_token\": \"secret-access\""), std::string::npos)
      << token_file;
  testing::ExpectOwnerOnly(env.token_path());
}

TEST(LoginE2ETest, BrowserLoginWithHumanOutput) {
  BrowserLoginWithHumanOutput(OvrEnv::ErrorOutput::kPipe);
}

TEST(LoginE2ETest, BrowserLoginWithHumanOutputOnATerminal) {
  BrowserLoginWithHumanOutput(OvrEnv::ErrorOutput::kTerminal);
}

TEST(LoginE2ETest, DeviceLoginWaitsForApproval) {
  FakePeer peer;
  peer.On(
      "POST", "/device_authorization",
      {200,
       R"({"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://a/device",)"
       R"("verification_uri_complete":"https://a/device?c=WDJB-MJHT","expires_in":30,"interval":1})"});
  peer.On("POST", "/token", {400, R"({"error":"authorization_pending"})"});
  peer.On("POST", "/token", {200, kTokenAnswer});
  OvrEnv env;
  WriteConfig(env, peer.url(), testing::FreeLoopbackPort());

  const auto result = env.Run({"login", "--device"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "Device Login\n\nUser code: WDJB-MJHT\n\n"
            "Visit this URL to authenticate: https://a/device?c=WDJB-MJHT\n\n"
            "Waiting for authorization...\n"
            "(Browser open not implemented, please visit URL manually)\n"
            "Successfully authenticated!\n"
            "{\n  \"data\": {\n    \"expires_at\": \"" +
                ExpiryUTC(Slurp(env.token_path())) +
                "\",\n    \"logged_in\": true\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(peer.Requests("POST", "/token").size(), 2u);
}

TEST(LoginE2ETest, TakenCallbackPortFailsAtOnce) {
  FakePeer peer;
  OvrEnv env;
  WriteConfig(env, peer.url(), peer.port());  // the peer holds the callback port

  const auto result = env.Run({"login"});
  EXPECT_EQ(result.exit_code, 1);
  const std::string expected_error =
      "{\n  \"error\": {\n    \"message\": \"waiting for callback: listen tcp 127.0.0.1:" +
      std::to_string(peer.port()) + ": address already in use\"\n  },\n  \"success\": false\n}\n";
  EXPECT_TRUE(result.out.ends_with("(Browser open not implemented, please visit URL manually)\n" +
                                   expected_error))
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(env.token_path()));
}

// The waiting line comes once the server is serving: a terminal gets only the failure.
TEST(LoginE2ETest, TakenCallbackPortOnATerminalGetsOnlyTheFailure) {
  FakePeer peer;
  OvrEnv env;
  WriteConfig(env, peer.url(), peer.port());  // the peer holds the callback port
  const auto on_terminal =
      env.Start({"login"}, {}, "/dev/null", OvrEnv::ErrorOutput::kTerminal)->Wait();
  EXPECT_EQ(on_terminal.exit_code, 1);
  EXPECT_TRUE(on_terminal.err.starts_with("Error: waiting for callback: ")) << on_terminal.err;
}

// Copies (or links) `from` to `to`, creating its directory.
void Place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(from, to, linked);
  if (linked) std::filesystem::copy_file(from, to);
}

// The program finds its callback server module where it is installed beside it, and says
// where it looked when the module is not there; the build tree's layout (the module beside
// the program) is what every other login test runs.
TEST(LoginE2ETest, CallbackServerModuleIsFoundAsInstalled) {
  FakePeer peer;
  OvrEnv env;
  WriteConfig(env, peer.url(), peer.port());  // a taken port: the server fails at once
  const std::filesystem::path bin = env.dir() / "prefix" / "bin";
  const std::filesystem::path module_dir = (bin / OVR_LOOPBACK_MODULE_DIR).lexically_normal();
  Place(OVR_BINARY, bin / "ovr");
  env.SetBinary(bin / "ovr");

  const auto missing = env.Run({"login"});
  EXPECT_EQ(missing.exit_code, 1);
  const std::string missing_error =
      "waiting for callback: loading the callback server: ovr-loopback.so is missing (looked in " +
      bin.string() + " and " + module_dir.string() + ")";
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')), "Error: " + missing_error);
  EXPECT_TRUE(missing.out.ends_with("{\n  \"error\": {\n    \"message\": \"" + missing_error +
                                    "\"\n  },\n  \"success\": false\n}\n"))
      << missing.out;

  Place(OVR_LOOPBACK_MODULE, module_dir / "ovr-loopback.so");
  const auto found = env.Run({"login"});
  EXPECT_EQ(found.exit_code, 1);
  EXPECT_NE(found.out.find("\"waiting for callback: listen tcp 127.0.0.1:" +
                           std::to_string(peer.port()) + ": address already in use\""),
            std::string::npos)
      << found.out << found.err;
}

}  // namespace
}  // namespace ovl
