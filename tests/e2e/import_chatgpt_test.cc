// `ovr import chatgpt` against ovr-devserver run in-process: imported once, kept once,
// resumed after kills, and never confused with a Claude export.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/devserver.h"
#include "support/export_text.h"
#include "support/json_probe.h"
#include "support/recording_devserver.h"
#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::OvrEnv;
using testing::RunResult;

constexpr char kSample[] = OVR_SOURCE_DIR "/tests/data/chatgpt_sample.json";

// A ChatGPT export of conversations g1..gN, each one user message "Hello from gI", written
// as conversations.json.
void WriteExport(const OvrEnv& env, int count) {
  testing::WriteChatGPTExport(env.dir() / "conversations.json", count);
}

class ImportChatGPTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.memory_delay_ms = 5;  // stores overlap, as against a remote service
    server_.Start(options);
    const std::string url = server_->url();
    env_.WriteConfig(R"({"resource_url":")" + url + R"(","auth_url":")" + url + R"("})");
    RunResult login = env_.Run({"login", "--device"});
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
    // The sample beside the program's working directory, named as a user names it.
    std::filesystem::copy_file(kSample, env_.dir() / "sample.json");
  }

  // The contents of the memories under `path`, joined by ";".
  std::string Held(const std::string& path) {
    RunResult subtree = env_.Run({"subtree", path});
    EXPECT_EQ(subtree.exit_code, 0) << subtree.out << subtree.err;
    return testing::JsonContents(subtree.out, "data");
  }

  OvrEnv env_;
  testing::RecordingDevServer server_;
};

// Imported twice: the second run stores nothing. The memories carry the format's tag and
// provenance, and land under imports/chatgpt.
TEST_F(ImportChatGPTTest, ImportsOnceAndKeepsIt) {
  RunResult first = env_.Run({"import", "chatgpt", "--file", "sample.json", "--jobs", "2"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(testing::JsonMember(first.out, "stored"), "2");
  EXPECT_EQ(testing::JsonMember(first.out, "prepared_for_import"), "2");
  const std::string held = Held("imports/chatgpt");
  EXPECT_NE(held.find("Assistant [2024-01-07T12:19:50Z]:\nWarm layers and boots."),
            std::string::npos)
      << held;
  RunResult subtree = env_.Run({"subtree", "imports/chatgpt/year/2025"});
  EXPECT_NE(subtree.out.find("\"chatgpt-export\""), std::string::npos) << subtree.out;
  EXPECT_NE(subtree.out.find("\"provenance\": \"chatgpt-export\""), std::string::npos)
      << subtree.out;

  RunResult again = env_.Run({"import", "chatgpt", "--file", "sample.json", "--human"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out,
            "File: sample.json\nConversations scanned: 2\nPrepared for import: 2\nSkipped: 0\n"
            "Already imported: 2\nStored: 0\n");
}

// The same id in a Claude and a ChatGPT export names two conversations: importing one does
// not count the other as imported.
TEST_F(ImportChatGPTTest, TheSameIDInTwoFormatsNeverCollides) {
  std::ofstream(env_.dir() / "claude.json", std::ios::binary)
      << R"([{"uuid":"same","name":"Claude chat","chat_messages":[{"text":"Hi","sender":"human"}]}])";
  std::ofstream(env_.dir() / "chatgpt.json", std::ios::binary)
      << R"([{"id":"same","title":"ChatGPT chat","mapping":{"n":{"message":{"author":{"role":"user"},)"
         R"("content":{"content_type":"text","parts":["Hi"]}}}}}])";
  for (const char* format : {"claude", "chatgpt"}) {
    SCOPED_TRACE(format);
    const std::string file = std::string(format) + ".json";
    RunResult r = env_.Run({"import", format, "--file", file});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(testing::JsonMember(r.out, "stored"), "1");
    RunResult again = env_.Run({"import", format, "--file", file});
    EXPECT_EQ(testing::JsonMember(again.out, "already_imported"), "1") << again.out;
  }
}

// Each command given the other's export says which command to use, and stores nothing.
TEST_F(ImportChatGPTTest, TheOtherFormatIsNamed) {
  std::ofstream(env_.dir() / "claude.json", std::ios::binary)
      << R"([{"uuid":"u1","chat_messages":[{"text":"Hi","sender":"human"}]}])";
  const struct {
    std::string command, file, says;
  } cases[] = {
      {"claude", "sample.json", "; import it with ovr import chatgpt"},
      {"chatgpt", "claude.json", "; import it with ovr import claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = env_.Run({"import", c.command, "--file", c.file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(testing::JsonMember2(r.out, "error", "message").ends_with(c.says)) << r.out;
  }
  EXPECT_EQ(Held("imports"), "");
}

// kill -9 at random points of a parallel import, then a run to the end: every
// conversation is held exactly once.
TEST_F(ImportChatGPTTest, KilledImportsResumeWithoutDuplicates) {
  constexpr int kCount = 120;
  WriteExport(env_, kCount);
  std::mt19937 random(20261218);
  for (int kill = 0; kill < 6; ++kill) {
    auto process = env_.Start({"import", "chatgpt", "--file", "conversations.json", "--jobs", "8"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 150));
    ::kill(process->pid(), SIGKILL);
    process->Wait();
  }
  RunResult last = env_.Run({"import", "chatgpt", "--file", "conversations.json", "--jobs", "8"});
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  std::map<std::string, int> held;
  static const std::regex kMessage(R"(Hello from (g\d+)\b)");
  const std::string contents = Held("imports/chatgpt");
  for (std::sregex_iterator it(contents.begin(), contents.end(), kMessage), end; it != end; ++it)
    ++held[(*it)[1].str()];
  std::map<std::string, int> expected;
  for (int i = 1; i <= kCount; ++i) expected["g" + std::to_string(i)] = 1;
  EXPECT_EQ(held, expected);
}

}  // namespace
}  // namespace ovl
