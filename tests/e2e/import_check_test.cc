// An import whose journal does not account for every conversation (another configuration
// folder, a journal removed, garbled or cut short) asks the service what it holds first,
// against an ovr-devserver that ignores the Idempotency-Key header as a service without it
// does: nothing is stored twice, a changed conversation replaces its memory, memories the
// export does not name stay, and --no-check keeps the old behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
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

constexpr int kConversations = 12;

// A ChatGPT export of conversations g1..gN, each one user message "Hello from gI" (with
// `changed` appended for conversation g2 when not empty), written as `name`.
void WriteExport(const OvrEnv& env, int count, const std::string& changed = "",
                 const std::string& name = "conversations.json") {
  testing::WriteChatGPTExport(env.dir() / name, count, changed);
}

std::filesystem::path JournalIn(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("import-") && name.ends_with(".jsonl")) return entry.path();
  }
  ADD_FAILURE() << "no journal in " << dir;
  return {};
}

// A service and one user of it, logged in with configuration folder A (the environment's
// own); folder B is a second one with the same configuration and token and no journal.
class User {
 public:
  void Start() {
    devserver::Options options;
    options.ignore_idempotency_key = true;
    server_.Start(options);
    const std::string url = server_->url();
    env_.WriteConfig(R"({"resource_url":")" + url + R"(","auth_url":")" + url + R"("})");
    RunResult login = env_.Run({"login", "--device"});
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
    folder_b_ = env_.dir() / "folder-b";
    std::filesystem::create_directories(folder_b_);
    for (const char* name : {"config.json", "token.json"})
      std::filesystem::copy_file(env_.config_dir() / name, folder_b_ / name);
  }

  RunResult Import(const std::vector<std::string>& flags, bool in_b = false,
                   const std::string& format = "chatgpt",
                   const std::string& file = "conversations.json") {
    std::vector<std::string> args = {"import", format, "--file", file};
    args.insert(args.end(), flags.begin(), flags.end());
    if (!in_b) return env_.Run(args);
    return env_.Run(args, {{"OVR_CONFIG_DIR", folder_b_.string()}});
  }

  // The contents of every memory under imports/chatgpt, joined by ";".
  std::string Held() {
    RunResult subtree = env_.Run({"subtree", "imports/chatgpt"});
    EXPECT_EQ(subtree.exit_code, 0) << subtree.out << subtree.err;
    return testing::JsonContents(subtree.out, "data");
  }

  // Each conversation of the export is held exactly once, and nothing else of the format.
  void ExpectEachHeldOnce(int count) {
    const std::string held = Held();
    EXPECT_EQ(testing::CountOf(held, "ChatGPT conversation import\n"), static_cast<size_t>(count))
        << held;
    for (int i = 1; i <= count; ++i) {
      EXPECT_EQ(testing::CountOf(held, "\nConversation ID: g" + std::to_string(i) + "\n"), 1u)
          << "g" << i << " in " << held;
    }
  }

  // Whether the service was asked what it holds under the conversations path since the
  // last call.
  bool Asked() {
    for (const std::string& line : server_.TakeLog())
      if (line.starts_with("GET /v1/memories/path/imports%2Fchatgpt%2Fconversations")) return true;
    return false;
  }

  OvrEnv env_;
  testing::RecordingDevServer server_;
  std::filesystem::path folder_b_;
};

class ImportCheckTest : public ::testing::Test, public User {
 protected:
  void SetUp() override { Start(); }
};

// However the journal lost its records, the next import stores nothing twice, says how many
// journal lines it could not read, and records what it found: the run after asks nothing.
TEST(ImportCheck, NoDuplicatesWhateverHappenedToTheJournal) {
  const struct {
    std::string name;
    bool in_b;  // run in folder B instead of damaging A's journal
    void (*damage)(const std::filesystem::path& journal);
    bool unreadable;  // the progress output names unreadable records
  } cases[] = {
      {"another configuration folder", true, nullptr, false},
      {"journal removed", false, [](const std::filesystem::path& j) { std::filesystem::remove(j); },
       false},
      {"garbled bytes", false,
       [](const std::filesystem::path& j) {
         std::string bytes;
         {
           std::ifstream in(j, std::ios::binary);
           bytes.assign(std::istreambuf_iterator<char>(in), {});
         }
         std::mt19937 random(35);
         for (int i = 0; i < 40; ++i) bytes[random() % bytes.size()] = '\xff';
         std::ofstream(j, std::ios::binary | std::ios::trunc) << bytes;
       },
       true},
      {"cut short in the middle", false,
       [](const std::filesystem::path& j) {
         std::filesystem::resize_file(j, std::filesystem::file_size(j) / 2 + 7);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<User>();
    t->Start();
    if (::testing::Test::HasFatalFailure()) return;
    WriteExport(t->env_, kConversations);
    RunResult first = t->Import({});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(testing::JsonMember(first.out, "stored"), std::to_string(kConversations));
    if (c.damage != nullptr) c.damage(JournalIn(t->env_.config_dir()));
    t->server_.TakeLog();

    RunResult again = t->Import({}, c.in_b);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(testing::JsonMember(again.out, "stored"), "0") << again.out;
    EXPECT_EQ(testing::JsonMember(again.out, "already_imported"), std::to_string(kConversations));
    EXPECT_TRUE(t->Asked());
    EXPECT_EQ(
        again.err.find("unreadable journal records; checking the service\n") != std::string::npos,
        c.unreadable)
        << again.err;
    t->ExpectEachHeldOnce(kConversations);

    // What the service held is in the journal now: nothing is asked, nothing stored.
    RunResult third = t->Import({}, c.in_b);
    EXPECT_EQ(testing::JsonMember(third.out, "stored"), "0") << third.out;
    EXPECT_FALSE(t->Asked());
    EXPECT_EQ(third.err, "");
  }
}

// A conversation changed since the other folder imported it: stored once, the earlier
// version removed, the others left as they are.
TEST_F(ImportCheckTest, AChangedConversationReplacesTheEarlierVersion) {
  WriteExport(env_, kConversations);
  ASSERT_EQ(Import({}).exit_code, 0);
  WriteExport(env_, kConversations, " and more");
  RunResult b = Import({"--human"}, true);
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_NE(b.out.find("Already imported: " + std::to_string(kConversations - 1) +
                       "\nReplaced: 1\nStored: 1\n"),
            std::string::npos)
      << b.out;
  ExpectEachHeldOnce(kConversations);
  const std::string held = Held();
  EXPECT_NE(held.find("Hello from g2 and more"), std::string::npos) << held;
  EXPECT_EQ(held.find("Hello from g2;"), std::string::npos) << held;
}

// Memories the export does not name are left alone: another conversation of the format, one
// of another format with the same id, and a memory naming a conversation of the export but
// without the format's tag.
TEST_F(ImportCheckTest, MemoriesTheExportDoesNotNameStay) {
  std::ofstream(env_.dir() / "claude.json", std::ios::binary)
      << R"([{"uuid":"g1","name":"Claude chat","chat_messages":[{"text":"Hi","sender":"human"}]}])";
  ASSERT_EQ(Import({"--path", "imports/chatgpt"}, false, "claude", "claude.json").exit_code, 0);
  const struct {
    std::string content, tags;
  } others[] = {
      {"ChatGPT conversation import\nTitle: Old\nConversation ID: g99\n\nTranscript:\nUser:\nx",
       "import,chatgpt-export"},
      {"ChatGPT conversation import\nTitle: Hand\nConversation ID: g1\n\nTranscript:\nUser:\ny",
       "import"},
  };
  for (const auto& other : others) {
    RunResult stored = env_.Run({"store", "--content", other.content, "--paths",
                                 "imports/chatgpt/conversations", "--tags", other.tags});
    ASSERT_EQ(stored.exit_code, 0) << stored.out << stored.err;
  }
  WriteExport(env_, kConversations);
  RunResult b = Import({}, true);
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(testing::JsonMember(b.out, "stored"), std::to_string(kConversations));
  const std::string held = Held();
  EXPECT_NE(held.find("Title: Claude chat\nConversation UUID: g1\n"), std::string::npos) << held;
  EXPECT_NE(held.find("Conversation ID: g99\n"), std::string::npos) << held;
  EXPECT_NE(held.find("Title: Hand\nConversation ID: g1\n"), std::string::npos) << held;
  EXPECT_EQ(testing::CountOf(held, "Title: Chat g1\nConversation ID: g1\n"), 1u) << held;
}

// --no-check stores what the journal does not know, as before: against a service that
// ignores the Idempotency-Key header, every conversation is then held twice. A dry run asks
// nothing.
TEST_F(ImportCheckTest, NoCheckKeepsTheOldBehaviour) {
  WriteExport(env_, kConversations);
  ASSERT_EQ(Import({}).exit_code, 0);
  server_.TakeLog();
  RunResult dry = Import({"--dry-run"}, true);
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_FALSE(Asked());
  RunResult b = Import({"--no-check"}, true);
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(testing::JsonMember(b.out, "stored"), std::to_string(kConversations));
  EXPECT_FALSE(Asked());
  EXPECT_EQ(testing::CountOf(Held(), "\nConversation ID: g1\n"), 2u);
}

}  // namespace
}  // namespace ovl
