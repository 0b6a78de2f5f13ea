// The import journal stays small: lines that later runs supersede are dropped, so its size
// follows the number of conversations, not the number of runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devserver/devserver.h"
#include "support/recording_devserver.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using testing::OvrEnv;
using testing::RunResult;
using testing::Slurp;

// The one journal in the configuration directory.
std::filesystem::path JournalOf(const OvrEnv& env) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(env.config_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("import-") && name.ends_with(".jsonl")) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::filesystem::path() : found.front();
}

int64_t LinesOf(const std::filesystem::path& path) {
  const std::string text = Slurp(path);
  return std::count(text.begin(), text.end(), '\n');
}

// Repeated --force imports append a line per store; each run ends with the superseded
// lines dropped, one line per conversation left, and a later import still finds every
// conversation stored and stores nothing.
TEST(ImportJournalCompactionTest, RepeatedForcedImportsLeaveOneLinePerConversation) {
  testing::RecordingDevServer server;
  server.Start(devserver::Options{});
  OvrEnv env;
  const std::string url = server->url();
  env.WriteConfig(R"({"resource_url":")" + url + R"(","auth_url":")" + url + R"("})");
  RunResult login = env.Run({"login", "--device"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;

  constexpr int kConversations = 6;
  std::string json = "[";
  for (int i = 1; i <= kConversations; ++i) {
    const std::string uuid = "c" + std::to_string(i);
    if (i > 1) json += ",";
    json += R"({"uuid":")" + uuid + R"(","chat_messages":[{"text":"Hello from )" + uuid +
            R"(","sender":"human"}]})";
  }
  std::ofstream(env.dir() / "export.json", std::ios::binary) << json + "]";

  RunResult first = env.Run({"import", "claude", "--file", "export.json"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::filesystem::path journal = JournalOf(env);
  // An intent and a stored line per conversation: half of them superseded, not most.
  EXPECT_EQ(LinesOf(journal), 2 * kConversations);

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--force"}, {"--force", "--jobs", "3"}, {"--force"}}) {
    std::vector<std::string> args = {"import", "claude", "--file", "export.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult forced = env.Run(args);
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_NE(forced.out.find("\"stored\": " + std::to_string(kConversations) + ","),
              std::string::npos)
        << forced.out;
    EXPECT_EQ(LinesOf(journal), kConversations) << Slurp(journal);
  }
  // No rewrite left a temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(env.config_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  RunResult again = env.Run({"import", "claude", "--file", "export.json"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\"stored\": 0,\n  \"already_imported\": " +
                           std::to_string(kConversations) + ",\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(LinesOf(journal), kConversations);
}

}  // namespace
}  // namespace ovl
