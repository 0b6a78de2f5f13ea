// The seven memory commands, run as a user runs them against a scripted service.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "support/fake_peer.h"
#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;

const char* kMemories =
    R"([{"id":"m1","content":"short note","source":"ovl","provenance":null,"created_at":"2024-05-01T09:30:00Z",)"
    R"("importance":0.125,"paths":["work/a","b"],"tags":["t"]},)"
    R"({"id":"m2","content":"0123456789012345678901234567890123456789012345678901234567890",)"
    R"("created_at":"2024-05-02","importance":3,"paths":[]}])";

class MemoryCommandsTest : public ::testing::Test {
 protected:
  MemoryCommandsTest() {
    env_.WriteConfigFor(peer_.url());
    const auto now = static_cast<long long>(std::time(nullptr));
    env_.WriteToken(
        R"({"access_token":"acc","refresh_token":"ref","token_type":"Bearer","expires_in":3600,"obtained_at":)" +
        std::to_string(now) + "}");
  }
  testing::RunResult Run(const std::vector<std::string>& args) { return env_.Run(args); }

  FakePeer peer_;
  OvrEnv env_;
};

TEST_F(MemoryCommandsTest, ListsInJsonAndText) {
  peer_.On("GET", "/v1/memories/search", {200, kMemories});
  peer_.On("GET", "/v1/memories/path/work%2Fa", {200, kMemories});
  peer_.On("GET", "/v1/memories/subtree/work", {200, kMemories});

  auto json = Run({"search", "note"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with(
      "{\n  \"data\": [\n    {\n      \"id\": \"m1\",\n      \"content\": \"short note\",\n"
      "      \"source\": \"ovl\",\n      \"provenance\": null,\n"))
      << json.out;
  EXPECT_NE(json.out.find("\"importance\": 0.125,\n      \"paths\": [\n        \"work/a\",\n       "
                          " \"b\"\n      ],"),
            std::string::npos);
  EXPECT_NE(
      json.out.find("\"paths\": [],\n      \"tags\": null\n    }\n  ],\n  \"success\": true\n}\n"),
      std::string::npos)
      << json.out;

  EXPECT_EQ(Run({"search", "note", "--human"}).out,
            "[m1] 2024-05-01T09:30:00Z\n  importance: 0.12\n  short note\n  paths: [work/a b]\n\n"
            "[m2] 2024-05-02\n  importance: 3.00\n  "
            "012345678901234567890123456789012345678901234567890123456...\n"
            "  paths: []\n\n");
  EXPECT_EQ(Run({"--human", "fetch", "work/a"}).out,
            "[m1] 2024-05-01T09:30:00Z\nimportance: 0.12\nshort note\n\n"
            "[m2] 2024-05-02\nimportance: "
            "3.00\n0123456789012345678901234567890123456789012345678901234567890\n\n");
  EXPECT_EQ(
      Run({"subtree", "work", "--human"}).out,
      "[m1] work/a [0.12]: short note\n"
      "[m2] (no path) [3.00]: 012345678901234567890123456789012345678901234567890123456...\n");
}

// Text from the service cannot drive the terminal: control characters other than line feed
// and tab are written visibly in the text forms; JSON is as it always was.
TEST_F(MemoryCommandsTest, ServerTextCannotDriveTheTerminal) {
  const std::string hostile =
      R"([{"id":"m\u001b1","content":"a\u001b[2Jb\rc\nd\te","created_at":"2024\u0007",)"
      R"("importance":1,"paths":["evil\u001b]0;title\u0007/x"]}])";
  peer_.On("GET", "/v1/memories/path/p", {200, hostile});
  peer_.On("GET", "/v1/memories/tree", {200, R"([{"path":"top\u009bX","count":1}])"});
  peer_.On("GET", "/v1/memories/search", {404, "{\"message\":\"no \\u001b[31mred\"}"});

  EXPECT_EQ(Run({"fetch", "p", "--human"}).out,
            "[m\\x1b1] 2024\\x07\nimportance: 1.00\na\\x1b[2Jb\\x0dc\nd\te\n\n");
  EXPECT_EQ(Run({"tree", "--human"}).out, "top\\u009bX/ (1)\n");
  const auto json = Run({"fetch", "p"});
  EXPECT_NE(json.out.find(R"("content": "a\u001b[2Jb\rc\nd\te")"), std::string::npos) << json.out;
  // The failure line on standard error too; the JSON error object keeps its own escaping.
  const auto failed = Run({"search", "x", "--human"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: Not Found: no \\x1b[31mred\n")) << failed.err;
  EXPECT_NE(failed.out.find(R"(no \u001b[31mred)"), std::string::npos) << failed.out;
}

TEST_F(MemoryCommandsTest, EmptyAndNullResults) {
  peer_.On("GET", "/v1/memories/search", {200, "[]"});
  peer_.On("GET", "/v1/memories/tree", {200, "null"});
  EXPECT_EQ(Run({"search", "x"}).out, "{\n  \"data\": [],\n  \"success\": true\n}\n");
  EXPECT_EQ(Run({"tree"}).out, "{\n  \"data\": null,\n  \"success\": true\n}\n");
  for (const auto& args :
       {std::vector<std::string>{"search", "x", "--human"}, {"tree", "--human"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(MemoryCommandsTest, TreeTextIsDepthFirst) {
  peer_.On(
      "GET", "/v1/memories/tree",
      {200,
       R"([{"path":"work","count":4,"children":[{"path":"work/projects","count":3,"children":)"
       R"([{"path":"work/projects/alpha","count":2}]}]},{"path":"solo","count":1},{"path":"x/","count":0}])"});
  EXPECT_EQ(Run({"tree", "--human", "extra", "args"}).out,
            "work/ (4)\n  projects/ (3)\n    alpha/ (2)\nsolo/ (1)\n/ (0)\n");
}

// A tree as deep as the reader allows: 5,000 nodes, one inside the other (10,000 levels of
// JSON), printed as text.
TEST_F(MemoryCommandsTest, TreeTextOfTheDeepestAnswer) {
  constexpr size_t kNodes = 5000;
  std::string body = "[";
  for (size_t i = 0; i < kNodes; ++i) {
    body += i == 0 ? R"({"path":"a","count":1)" : R"(,"children":[{"path":"a/b","count":1)";
  }
  for (size_t i = 0; i < kNodes; ++i) body += "}]";
  peer_.On("GET", "/v1/memories/tree", {200, body});
  auto out = Run({"tree", "--human"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), static_cast<long>(kNodes));
  EXPECT_TRUE(out.out.starts_with("a/ (1)\n  b/ (1)\n    b/ (1)\n"));
  EXPECT_TRUE(out.out.ends_with("\n" + std::string(2 * (kNodes - 1), ' ') + "b/ (1)\n"));
}

TEST_F(MemoryCommandsTest, StoreBuildsTheRequest) {
  peer_.On(
      "POST", "/v1/memories",
      {201,
       R"({"id":"new","content":"c","paths":["p1","p2"],"importance":2.5,"created_at":"now"})"});
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {{"store", "--content", "c", "--paths", "a,b", "--paths", "c"},
       R"({"content":"c","paths":["a","b","c"],"source":"ovl"})"},
      {{"store", "--content=c", "--paths=a", "--tags", "x,y", "--importance", "0", "--provenance",
        ""},
       R"({"content":"c","paths":["a"],"tags":["x","y"],"source":"ovl","provenance":"","importance":0})"},
      {{"store", "--content", " ", "--paths", "a", "--importance=4.5", "--provenance=pi",
        "ignored"},
       R"({"content":" ","paths":["a"],"source":"ovl","provenance":"pi","importance":4.5})"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto sent = peer_.Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body, c.body);
  }
  // The text form shows what the service returned.
  EXPECT_EQ(Run({"store", "--content", "c", "--paths", "zzz", "--human"}).out,
            "Stored: [new] at [p1 p2] (importance 2.50)\n");
  EXPECT_TRUE(Run({"store", "--content", "c", "--paths", "a"})
                  .out.starts_with("{\n  \"data\": {\n    \"id\": \"new\",\n    \"content\": "
                                   "\"c\",\n    \"source\": \"\",\n    \"provenance\": null,"));
}

TEST_F(MemoryCommandsTest, LinkAndRemove) {
  peer_.On("POST", "/v1/memories/m1/link", {200, ""});
  peer_.On("DELETE", "/v1/memories/m1", {200, ""});
  EXPECT_EQ(Run({"link", "--id", "m1", "--path", "a/b"}).out,
            "{\n  \"data\": {\n    \"id\": \"m1\",\n    \"linked\": true,\n    \"path\": \"a/b\"\n "
            " },\n  \"success\": true\n}\n");
  EXPECT_EQ(Run({"link", "--id", "m1", "--path", "a/b", "--human"}).out, "Linked [m1] to a/b\n");
  EXPECT_EQ(Run({"remove", "--id", "m1"}).out,
            "{\n  \"data\": {\n    \"id\": \"m1\",\n    \"removed\": true\n  },\n  \"success\": "
            "true\n}\n");
  EXPECT_EQ(Run({"remove", "--id", "m1", "--human"}).out, "Removed [m1]\n");
}

TEST_F(MemoryCommandsTest, RequiredFlagsAndArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"store", "--paths", "a"}, "--content and --paths are required"},
      {{"store", "--content", "", "--paths", "a"}, "--content and --paths are required"},
      {{"store", "--content", "c"}, "--content and --paths are required"},
      {{"store", "--content", "c", "--paths", ""}, "--content and --paths are required"},
      {{"link", "--id", "m1"}, "--id and --path are required"},
      {{"link", "--path", "p"}, "--id and --path are required"},
      {{"remove"}, "--id is required"},
      {{"search"}, "accepts 1 arg(s), received 0"},
      {{"fetch", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\n  \"error\": {\n    \"message\": \"" + c.message +
                         "\"\n  },\n  \"success\": false\n}\n");
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(MemoryCommandsTest, ServiceErrorsAndNotLoggedIn) {
  peer_.On("GET", "/v1/memories/search", {404, R"({"error":"nf","message":"nothing <here>"})"});
  auto r = Run({"search", "q", "--human"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\n  \"error\": {\n    \"message\": \"Not Found: nothing \\u003chere\\u003e\"\n  },\n "
            " \"success\": false\n}\n");
  EXPECT_TRUE(r.err.starts_with("Error: Not Found: nothing <here>\n"));

  std::filesystem::remove(env_.token_path());
  const size_t before = peer_.Requests().size();
  auto out = Run({"tree"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.out.find("\"message\": \"not logged in\""), std::string::npos);
  EXPECT_EQ(peer_.Requests().size(), before);
}

TEST_F(MemoryCommandsTest, SearchKeepsTheQueryWhole) {
  peer_.On("GET", "/v1/memories/search", {200, "[]"});
  ASSERT_EQ(Run({"search", "release notes"}).exit_code, 0);
  ASSERT_EQ(Run({"search", "--", "-x"}).exit_code, 0);
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "q=release+notes");
  EXPECT_EQ(requests[1].query, "q=-x");
}

}  // namespace
}  // namespace ovl
