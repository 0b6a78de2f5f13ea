// The program's spine, run as a user runs it: help, version, status, start-up failures.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/fake_peer.h"
#include "support/json_probe.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;
using testing::Slurp;

// The expected stdout of status, byte for byte: fixed key order, two-space indentation and one
// final newline. The url goes in unescaped, so it must hold nothing that JSON would escape.
std::string StatusJSON(bool logged_in, bool valid, bool refresh, const std::string& url) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\n  \"success\": true,\n  \"logged_in\": ") + b(logged_in) +
         ",\n  \"token_valid\": " + b(valid) + ",\n  \"needs_refresh\": " + b(refresh) +
         ",\n  \"resource_url\": \"" + url + "\"\n}\n";
}

// Text of a token file. An empty access or refresh token is still written as a key with an empty
// value, not left out. obtained_at is in Unix seconds, so a caller sets a token's age by
// subtracting from Now().
std::string TokenJSON(const std::string& access, const std::string& refresh, int64_t expires_in,
                      int64_t obtained_at) {
  return "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + refresh +
         "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires_in) +
         ",\"obtained_at\":" + std::to_string(obtained_at) + "}";
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Asking for help is a success: exit code 0, text on stdout, nothing on stderr. No arguments at
// all, and import without a source, count as asking for help too.
TEST(CliTest, HelpGoesToStdoutAndReadsNothing) {
  OvrEnv env;
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--help"},
                                               {"import"},
                                               {"search", "--help"},
                                               {"import", "claude", "-h"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  auto root = env.Run({});
  EXPECT_NE(root.out.find("Command-line interface for Orvel personal memory store"),
            std::string::npos);
  // Commands are listed alphabetically.
  const std::vector<std::string> names = {"fetch",   "import", "link",   "login",
                                          "remove",  "search", "status", "store",
                                          "subtree", "tree",   "version"};
  size_t last = 0;
  for (const std::string& name : names) {
    // The two spaces before the name and the one after tie the match to a list entry: "  tree "
    // does not match inside "  subtree ". A missing name must stop the test on the next line,
    // because npos is larger than last and would pass the order check.
    const size_t at = root.out.find("  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(env.Run({"search", "--help"}).out.find("ovr search <query> [flags]"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(CliTest, VersionNeedsNoFilesOrNetwork) {
  OvrEnv env;
  for (const auto& args :
       {std::vector<std::string>{"version"}, {"version", "--human"}, {"--human", "version"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    // regex_match has to cover the whole output, final newline included, so any extra text fails.
    // The commit is either 40 lowercase hex digits or the word unknown.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(
            R"(0\.4\.1 \(commit: ([0-9a-f]{40}|unknown), built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
        << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

TEST(CliTest, StatusReportsTheToken) {
  OvrEnv env;
  FakePeer peer;
  env.WriteConfigFor(peer.url());
  const int64_t now = Now();
  struct Case {
    std::string token;  // empty: no token file
    bool logged_in, valid, refresh;
  };
  // With a lifetime of 3600 s, an age of 3400 s leaves 200 s, inside the 300 s margin in which a
  // token counts as expired. It is then no longer valid, and needs_refresh depends on there being
  // a refresh token. The last row has no access token: not logged in, yet still refreshable.
  const Case cases[] = {
      {"", false, false, false},
      {TokenJSON("a", "r", 3600, now), true, true, false},
      {TokenJSON("a", "r", 3600, now - 3400), true, false, true},
      {TokenJSON("a", "", 3600, now - 3400), true, false, false},
      {TokenJSON("", "r", 3600, now - 3400), false, false, true},
  };
  for (const Case& c : cases) {
    // Clears the token of the row before; remove does not fail when there is no file. The first
    // row relies on this to run with no token file at all.
    std::filesystem::remove(env.token_path());
    if (!c.token.empty()) env.WriteToken(c.token);
    for (const auto& args : {std::vector<std::string>{"status"}, {"status", "--human"}}) {
      auto r = env.Run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, StatusJSON(c.logged_in, c.valid, c.refresh, peer.url())) << c.token;
    }
  }
  // status judges the token from the file and the clock alone. Even the rows that need a refresh
  // must not cause one.
  EXPECT_TRUE(peer.Requests().empty());
}

TEST(CliTest, FirstUseRegistersInTheStartUpStep) {
  OvrEnv env;
  FakePeer peer;
  peer.On("POST", "/register", {201, R"({"client_id":"fresh-id"})"});
  // The configuration has no client_id, which is what makes start-up register. Both URLs point at
  // the one fake peer, so it would see the command's own requests as well.
  env.WriteConfig(R"({"resource_url":")" + peer.url() + R"(","auth_url":")" + peer.url() + R"("})");
  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  // The notice goes to stderr, which leaves stdout as pure JSON for a program that reads it.
  EXPECT_EQ(r.err, "Successfully registered client: fresh-id\n");
  EXPECT_EQ(r.out, StatusJSON(false, false, false, peer.url()));
  // The new id must be saved, or the next run would have to register again.
  EXPECT_NE(Slurp(env.config_path()).find("\"client_id\": \"fresh-id\""), std::string::npos);
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(CliTest, FailuresWriteTheErrorObjectAndUsage) {
  OvrEnv env;
  FakePeer peer;
  env.WriteConfigFor(peer.url());
  // The JSON stops after the colon. A damaged token file is an error, unlike an absent one, which
  // status reports as not logged in with exit code 0.
  env.WriteToken("{\"access_token\": ");
  for (const auto& args : {std::vector<std::string>{"status"}, {"status", "--human"}}) {
    auto r = env.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    // The wording between the fixed start and end comes from the JSON parser, so the test pins
    // down just the two ends. The same message appears twice: as an object on stdout, and as an
    // Error line followed by the usage on stderr.
    EXPECT_TRUE(r.out.starts_with(
        "{\n  \"error\": {\n    \"message\": \"loading token: parsing token file: "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\"\n  },\n  \"success\": false\n}\n")) << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: loading token: parsing token file: ")) << r.err;
    EXPECT_NE(r.err.find("Usage:\n  ovr status [flags]"), std::string::npos) << r.err;
  }
}

TEST(CliTest, ErrorMessagesAreHtmlSafe) {
  OvrEnv env;
  FakePeer peer;
  std::filesystem::create_directories(env.dir() / "x<&>");
  env.WriteConfig(R"({"client_id":"c","auth_url":")" + peer.url() + R"(","token_file":"x<&>"})");
  auto r = env.Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("x\\u003c\\u0026\\u003e"), std::string::npos) << r.out;
}

TEST(CliTest, ParserFailuresComeBeforeStartUp) {
  OvrEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Flags are not counted as arguments: fetch --human has received 0. What follows -- is counted,
  // so subtree a -- b has received 2. Numbers are read strictly: 0x10 is refused as a limit, not
  // taken as 16.
  const Case cases[] = {
      {{"search"}, "accepts 1 arg(s), received 0"},
      {{"search", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"fetch", "--human"}, "accepts 1 arg(s), received 0"},
      {{"subtree", "a", "--", "b"}, "accepts 1 arg(s), received 2"},
      {{"bogus"}, "unknown command \"bogus\" for \"ovr\""},
      {{"store", "--importance", "high"},
       "invalid argument \"high\" for \"--importance\" flag: not a finite number"},
      {{"import", "claude", "--limit", "0x10"},
       "invalid argument \"0x10\" for \"--limit\" flag: not a whole number"},
  };
  for (const Case& c : cases) {
    auto r = env.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    // The message stands inside a JSON string on stdout, so its quotes are escaped there; stderr
    // shows them plain.
    const std::string quoted = std::regex_replace(c.message, std::regex("\""), "\\\"");
    EXPECT_EQ(r.out, "{\n  \"error\": {\n    \"message\": \"" + quoted +
                         "\"\n  },\n  \"success\": false\n}\n");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
  }
  auto unknown_flag = env.Run({"status", "--nope"});
  EXPECT_EQ(unknown_flag.exit_code, 1);
  // No configuration was written for this test. Had a failure come after start-up, the directory
  // could exist by now.
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));
}

// --jobs outside 1..64 is refused; 64 itself is taken.
TEST(CliTest, ImportJobsMustBeBetweenOneAndSixtyFour) {
  OvrEnv env;
  FakePeer peer;
  env.WriteConfigFor(peer.url());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program runs. An empty export has nothing to send, which lets the run with 64 jobs succeed
  // without a token or a request.
  std::ofstream(env.dir() / "export.json") << "[]";
  for (const std::string jobs : {"0", "65", "1000"}) {
    auto r = env.Run({"import", "claude", "--file", "export.json", "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 1) << jobs;
    EXPECT_EQ(r.out,
              "{\n  \"error\": {\n    \"message\": \"--jobs must be between 1 and 64\"\n  },\n"
              "  \"success\": false\n}\n")
        << jobs;
  }
  auto widest = env.Run({"import", "claude", "--file", "export.json", "--jobs", "64"});
  EXPECT_EQ(widest.exit_code, 0) << widest.out;
  EXPECT_TRUE(peer.Requests().empty());
}

// A library opened on first use that cannot be opened is named, with the loader's reason
// and the package to install, in every command's error. Unusable files of the libraries'
// names first on the loader's search path stand in for missing ones.
TEST(CliTest, LibrariesThatCannotBeOpenedAreNamed) {
  FakePeer peer;
  peer.On("GET", "/v1/memories/tree", {200, "[]"});
  OvrEnv env;
  env.WriteConfigFor(peer.url());
  // A fresh token keeps tree from refreshing first, so the request that fails is the GET named in
  // the expected prefix.
  env.WriteToken(TokenJSON("acc", "ref", 3600, Now()));
  const std::filesystem::path lib = env.dir() / "lib";
  std::filesystem::create_directories(lib);
  struct Case {
    std::string library;
    std::vector<std::string> args;
    std::string prefix, package;
  } cases[] = {
      {"libcurl.so.4", {"tree"}, "GET " + peer.url() + "/v1/memories/tree: ", "libcurl4"},
      {"libcurl.so.4",
       {"login", "--device"},
       "requesting device code: POST " + peer.url() + "/device_authorization: ",
       "libcurl4"},
      {"libcrypto.so.3", {"login"}, "generating PKCE: ", "libssl3"},
      {"libcrypto.so.3", {"import", "claude", "--file", "export.json", "--dry-run"}, "", "libssl3"},
  };
  std::ofstream(env.dir() / "export.json") << "[]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + " " + c.args[0]);
    // Starts with an empty directory, so that one library is broken at a time. A bad libcurl left
    // over from an earlier row could fail a libcrypto row for the wrong reason.
    std::filesystem::remove_all(lib);
    std::filesystem::create_directories(lib);
    { std::ofstream(lib / c.library) << "not a library"; }
    // The loader searches LD_LIBRARY_PATH before the system directories, so it meets the bad file
    // ahead of an installed library.
    const testing::RunResult r = env.Run(c.args, {{"LD_LIBRARY_PATH", lib.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string message = testing::JsonMember2(r.out, "error", "message");
    // The file's 13 bytes are fewer than an ELF header, hence "file too short". The first row
    // expects "loading libcurl.so.4: ", the file's full path, then ": file too short; install
    // libcurl4".
    const std::string expected = c.prefix + "loading " + c.library + ": " +
                                 (lib / c.library).string() + ": file too short; install " +
                                 c.package;
    EXPECT_NE(message.find(expected), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace ovl
