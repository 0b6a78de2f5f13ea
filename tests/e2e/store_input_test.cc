// store --content-file: the content from a file or from standard input, with the checks
// and the encoding of --content.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "support/fake_peer.h"
#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;
using testing::ScriptedResponse;

class StoreInputTest : public ::testing::Test {
 protected:
  StoreInputTest() {
    env_.WriteConfigFor(peer_.url());
    env_.WriteToken(
        R"({"access_token":"acc","refresh_token":"ref","token_type":"Bearer","expires_in":3600,)"
        R"("obtained_at":)" +
        std::to_string(static_cast<long long>(std::time(nullptr))) + "}");
    peer_.On("POST", "/v1/memories",
             ScriptedResponse(201, R"({"id":"m1","content":"x","paths":["p"]})"));
  }
  // The content member of the one store request sent.
  std::string SentBody() {
    const auto sent = peer_.Requests("POST", "/v1/memories");
    return sent.empty() ? "<nothing sent>" : sent.back().body;
  }

  FakePeer peer_;
  OvrEnv env_;
};

TEST_F(StoreInputTest, ContentComesFromStdinOrAFileByteForByte) {
  const std::string text = "line one\nzweite Zeile \xc3\xa4 <&>\n";
  auto piped = env_.RunWithInput({"store", "--content-file", "-", "--paths", "p"}, text);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(SentBody(),
            R"({"content":"line one\nzweite Zeile ä \u003c\u0026\u003e\n","paths":["p"],)"
            R"("source":"ovl"})");

  std::ofstream(env_.dir() / "note.md", std::ios::binary) << text;
  auto from_file = env_.Run({"store", "--content-file", "note.md", "--paths", "p"});
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  const std::string by_file = SentBody();
  // The same bytes given with --content make the same request.
  auto direct = env_.Run({"store", "--content", text, "--paths", "p"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_EQ(SentBody(), by_file);
}

TEST_F(StoreInputTest, FailuresComeBeforeAnythingIsSent) {
  std::ofstream(env_.dir() / "empty.txt", std::ios::binary) << "";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"store", "--content", "a", "--content-file", "empty.txt", "--paths", "p"},
       "--content excludes --content-file"},
      {{"store", "--content-file", "missing.txt", "--paths", "p"},
       "reading --content-file: open missing.txt: no such file or directory"},
      {{"store", "--content-file", "empty.txt", "--paths", "p"},
       "--content and --paths are required"},
      {{"store", "--content-file", "-", "--paths", "p"}, "--content and --paths are required"},
  };
  for (const Case& c : cases) {
    auto r = env_.RunWithInput(c.args, "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace ovl
