// A whole session of the real `ovr` against ovr-devserver (run in-process): registration on
// first use, browser and device login, every memory command, a refresh ahead of a request
// with an expired token, an import of the sample export, and `status` before and after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "devserver/devserver.h"
#include "json/reader.h"
#include "net/http.h"
#include "support/browser.h"
#include "support/json_probe.h"
#include "support/recording_devserver.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using namespace std::chrono_literals;
using testing::OvrEnv;
using testing::RunResult;
using testing::Slurp;

constexpr char kSample[] = OVR_SOURCE_DIR "/tests/data/claude_sample.json";

// A member of the JSON object `text` (an ovr output or a file); "<absent>" when missing.
std::string Member(const std::string& text, std::string_view key) {
  return testing::JsonMember(text, key);
}

// The `content` of each memory in the `data` list of a command's JSON output, joined by ";".
std::string Contents(const std::string& out) { return testing::JsonContents(out, "data"); }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.now = [this] { return devserver::SystemMillis() + clock_offset_ms_.load(); };
    server_.Start(options);
  }

  // The lines the server logged since the last call.
  std::vector<std::string> TakeLog() { return server_.TakeLog(); }

  // Runs ovr and expects it to succeed.
  RunResult Run(const std::vector<std::string>& args) {
    RunResult result = env_.Run(args);
    std::string command = "ovr";
    for (const auto& a : args) command += " " + a;
    EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.out << result.err;
    return result;
  }

  OvrEnv env_;
  std::atomic<int64_t> clock_offset_ms_{0};
  testing::RecordingDevServer server_;
};

TEST_F(SessionTest, WholeSession) {
  const std::string url = server_->url();
  const int callback_port = testing::FreeLoopbackPort();
  // No client id: the first command registers the client.
  env_.WriteConfig("{\"resource_url\":\"" + url + "\",\"auth_url\":\"" + url +
                   "\",\"redirect_uri\":\"http://127.0.0.1:" + std::to_string(callback_port) +
                   "/callback\"}");

  // status before: registration, not logged in.
  RunResult status = env_.Run({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_EQ(Member(status.out, "logged_in"), "false");
  const std::string client_id = Member(Slurp(env_.config_path()), "client_id");
  EXPECT_TRUE(client_id.starts_with("dev-")) << Slurp(env_.config_path());
  EXPECT_EQ(status.err, "Successfully registered client: " + client_id + "\n");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"POST /register 201"});

  // Browser login: the test is the browser. It opens the printed address at the
  // authorization server, which redirects to the program's loopback callback.
  {
    auto login = env_.Start({"login"});
    std::string address;
    for (int i = 0; i < 5 && !address.starts_with(url + "/authorize?"); ++i) {
      address = login->ReadLine(10s).value_or("");
    }
    ASSERT_TRUE(address.starts_with(url + "/authorize?")) << address;
    // The authorization server redirects to the loopback callback, another origin: the
    // browser follows that one hop itself.
    auto page = testing::BrowseToCallback(address);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->body, "Authentication successful! You can close this window.");
    const RunResult result = login->Wait();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Successfully authenticated!\n"), std::string::npos) << result.out;
  }
  const std::string browser_token = Member(Slurp(env_.token_path()), "access_token");
  EXPECT_EQ(browser_token.size(), 43u);
  const std::vector<std::string> browser_log = TakeLog();
  ASSERT_FALSE(browser_log.empty());
  EXPECT_EQ(browser_log.front(), "GET /authorize 302");
  EXPECT_EQ(browser_log.back(), "POST /token 200");

  // Device login, approved at the first poll; it replaces the token.
  const RunResult device = Run({"login", "--device", "--human"});
  EXPECT_TRUE(device.out.starts_with("Device Login\n\nUser code: ")) << device.out;
  EXPECT_NE(device.out.find("Visit this URL to authenticate: " + url + "/device?user_code="),
            std::string::npos)
      << device.out;
  EXPECT_NE(device.out.find("Successfully authenticated!\nToken expires at: "), std::string::npos);
  const std::string device_token = Member(Slurp(env_.token_path()), "access_token");
  EXPECT_NE(device_token, browser_token);
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"POST /device_authorization 200", "POST /token 200"}));

  // Every memory command.
  const RunResult stored =
      Run({"store", "--content", "Release notes for 0.4", "--paths", "projects/alpha beta,notes",
           "--tags", "release", "--importance", "0.5"});
  const std::string id = testing::JsonMember2(stored.out, "data", "id");
  ASSERT_TRUE(id.starts_with("mem_")) << stored.out;
  Run({"store", "--content", "Second thought", "--paths", "projects/beta"});

  EXPECT_EQ(Contents(Run({"search", "RELEASE notes"}).out), "Release notes for 0.4;");
  EXPECT_EQ(Contents(Run({"fetch", "projects/alpha beta"}).out), "Release notes for 0.4;");
  EXPECT_EQ(Contents(Run({"subtree", "projects"}).out), "Release notes for 0.4;Second thought;");
  EXPECT_EQ(Run({"tree", "--human"}).out,
            "notes/ (1)\nprojects/ (2)\n  alpha beta/ (1)\n  beta/ (1)\n");
  Run({"link", "--id", id, "--path", "archive/2025"});
  EXPECT_EQ(Contents(Run({"fetch", "archive/2025"}).out), "Release notes for 0.4;");
  Run({"remove", "--id", id});
  EXPECT_EQ(Contents(Run({"search", "release"}).out), "");
  const RunResult missing = env_.Run({"remove", "--id", id});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("Not Found: no memory with id " + id), std::string::npos)
      << missing.out;
  TakeLog();

  // An expired token is refreshed before the request: the server's clock has moved past the
  // access token's lifetime, and the token file says it was obtained two hours ago.
  clock_offset_ms_ = 3601 * 1000;
  const std::string old_file = Slurp(env_.token_path());
  const std::string refresh = Member(old_file, "refresh_token");
  const auto two_hours_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             7200;
  env_.WriteToken("{\"access_token\":\"" + device_token + "\",\"refresh_token\":\"" + refresh +
                  "\",\"token_type\":\"Bearer\",\"expires_in\":3600,\"obtained_at\":" +
                  std::to_string(two_hours_ago) + "}");
  EXPECT_EQ(Member(env_.Run({"status"}).out, "token_valid"), "false");
  EXPECT_EQ(Contents(Run({"search", "second"}).out), "Second thought;");
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"POST /token 200", "GET /v1/memories/search 200"}));
  const std::string new_file = Slurp(env_.token_path());
  EXPECT_NE(Member(new_file, "access_token"), device_token);
  EXPECT_NE(Member(new_file, "refresh_token"), refresh);  // rotated
  EXPECT_GT(std::stoll(Member(new_file, "obtained_at")), two_hours_ago);

  // A real import of the sample export: three conversations with text, one skipped.
  const RunResult dry = Run({"import", "claude", "--file", kSample, "--dry-run", "--human"});
  EXPECT_NE(dry.out.find("Prepared for import: 3\nSkipped: 1\n"), std::string::npos) << dry.out;
  TakeLog();
  const RunResult imported = Run({"import", "claude", "--file", kSample, "--human"});
  EXPECT_NE(imported.out.find("Prepared for import: 3\nSkipped: 1\n"), std::string::npos)
      << imported.out;
  // With no journal yet, the import first asks what the service holds of the export.
  std::vector<std::string> requests(3, "POST /v1/memories 201");
  requests.insert(requests.begin(), "GET /v1/memories/path/imports%2Fclaude%2Fconversations 200");
  EXPECT_EQ(TakeLog(), requests);
  EXPECT_NE(Contents(Run({"search", "Bloom filter"}).out).find("Claude conversation import\n"),
            std::string::npos);
  const std::string tree = Run({"tree", "--human"}).out;
  EXPECT_NE(tree.find("imports/ (3)\n  claude/ (3)\n"), std::string::npos) << tree;

  // status after: logged in with a valid token.
  status = Run({"status"});
  EXPECT_EQ(Member(status.out, "logged_in"), "true");
  EXPECT_EQ(Member(status.out, "token_valid"), "true");
  EXPECT_EQ(Member(status.out, "resource_url"), url);
}

}  // namespace
}  // namespace ovl
