// `ovr import claude` with parallel jobs, replacements, kills and forced runs, against
// ovr-devserver run in-process (which honours Idempotency-Key as the hosted service does).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/devserver.h"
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

// A way to put something other than a regular file in the journal's place, and the end of
// the message that refuses it.
struct JournalCase {
  std::string name;
  std::function<void()> make;
  std::string says;
};

// An export of conversations c1..cN, each with one message "<greeting> from cI".
void WriteExport(const OvrEnv& env, int count, const std::string& greeting) {
  std::string json = "[";
  for (int i = 1; i <= count; ++i) {
    const std::string uuid = "c" + std::to_string(i);
    if (i > 1) json += ",";
    json += R"({"uuid":")" + uuid + R"(","name":"Chat )" + uuid +
            R"(","created_at":"2024-06-01T10:00:00Z","chat_messages":[{"text":")" + greeting +
            " from " + uuid + R"(","sender":"human"}]})";
  }
  std::ofstream(env.dir() / "export.json", std::ios::binary) << json + "]";
}

class ImportParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options options;
    options.memory_delay_ms = 5;  // stores overlap, as against a remote service
    server_.Start(options);
    const std::string url = server_->url();
    env_.WriteConfig(R"({"resource_url":")" + url + R"(","auth_url":")" + url + R"("})");
    RunResult login = env_.Run({"login", "--device"});
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  }

  RunResult Import(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"import", "claude", "--file", "export.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Run(args);
  }

  // How many memories the service holds per content ("Hello from c1" -> 1).
  std::map<std::string, int> Held() {
    RunResult subtree = env_.Run({"subtree", "imports/claude"});
    EXPECT_EQ(subtree.exit_code, 0) << subtree.out << subtree.err;
    // Each content holds its one message; contents hold no ";" here.
    static const std::regex kMessage(R"(((?:Hello|Renamed)(?: \d+)? from c\d+)\b)");
    std::map<std::string, int> held;
    const std::string contents = testing::JsonContents(subtree.out, "data");
    for (std::sregex_iterator it(contents.begin(), contents.end(), kMessage), end; it != end; ++it)
      ++held[(*it)[1].str()];
    return held;
  }

  // Every one of c1..cN held exactly once, with the greeting given.
  void ExpectEachOnce(int count, const std::string& greeting) {
    std::map<std::string, int> expected;
    for (int i = 1; i <= count; ++i) expected[greeting + " from c" + std::to_string(i)] = 1;
    EXPECT_EQ(Held(), expected);
  }

  // Puts each thing in the journal's place in turn and expects an import and a dry run to
  // refuse it.
  void ExpectJournalRefused(const std::filesystem::path& journal,
                            const std::vector<JournalCase>& cases) {
    for (const JournalCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(journal);
      c.make();
      for (const std::vector<std::string>& extra :
           {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
        RunResult r = Import(extra);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(testing::JsonMember2(r.out, "error", "message")
                      .find("import journal: open " + testing::AsPrinted(journal) + c.says),
                  std::string::npos)
            << r.out;
      }
    }
  }

  std::filesystem::path JournalPath() const {
    for (const auto& entry : std::filesystem::directory_iterator(env_.config_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("import-") && name.ends_with(".jsonl")) return entry.path();
    }
    return {};
  }

  OvrEnv env_;
  testing::RecordingDevServer server_;
};

// Changed conversations replace their memories, with several jobs at once, and a journal
// whose hashes were garbled reads as changed conversations: in every case each
// conversation ends up held once, the old memories removed.
TEST_F(ImportParallelTest, ReplacementsWithJobs) {
  constexpr int kCount = 60;
  for (const std::string jobs : {"2", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    WriteExport(env_, kCount, "Hello " + jobs);
    RunResult first = Import({"--jobs", jobs});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    ExpectEachOnce(kCount, "Hello " + jobs);

    WriteExport(env_, kCount, "Renamed " + jobs);
    RunResult renamed = Import({"--jobs", jobs, "--human"});
    ASSERT_EQ(renamed.exit_code, 0) << renamed.out << renamed.err;
    EXPECT_NE(renamed.out.find("Replaced: " + std::to_string(kCount) + "\n"), std::string::npos)
        << renamed.out;
    ExpectEachOnce(kCount, "Renamed " + jobs);

    // Garble the hashes: every conversation looks changed and is stored again.
    std::string journal = Slurp(JournalPath());
    for (size_t at = journal.find("\"hash\":\""); at != std::string::npos;
         at = journal.find("\"hash\":\"", at + 1))
      journal[at + 8] = journal[at + 8] == 'z' ? 'y' : 'z';
    std::ofstream(JournalPath(), std::ios::binary | std::ios::trunc) << journal;
    RunResult garbled = Import({"--jobs", jobs});
    ASSERT_EQ(garbled.exit_code, 0) << garbled.out << garbled.err;
    ExpectEachOnce(kCount, "Renamed " + jobs);
  }
}

// kill -9 at random points of a parallel import, again and again, then a run to the end:
// nothing is lost and nothing held twice, since each store in flight at a kill is sent
// again with the same Idempotency-Key.
TEST_F(ImportParallelTest, KilledImportsResumeWithoutDuplicates) {
  constexpr int kCount = 120;
  WriteExport(env_, kCount, "Hello");
  std::mt19937 random(20261215);
  for (int kill = 0; kill < 10; ++kill) {
    auto process = env_.Start({"import", "claude", "--file", "export.json", "--jobs", "8"});
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 150));
    ::kill(process->pid(), SIGKILL);
    process->Wait();
  }
  RunResult last = Import({"--jobs", "8"});
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  ExpectEachOnce(kCount, "Hello");
}

// An interrupted --force run says to run the same command again, and that command
// continues it: what it stored is not stored a third time.
TEST_F(ImportParallelTest, AnInterruptedForcedRunContinues) {
  constexpr int kCount = 30;
  WriteExport(env_, kCount, "Hello");
  ASSERT_EQ(Import({}).exit_code, 0);

  auto process = env_.Start({"import", "claude", "--file", "export.json", "--force"});
  // Interrupt once the forced run has recorded a few stores.
  const std::filesystem::path journal = JournalPath();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::string text = Slurp(journal);
    size_t stored = 0;
    for (size_t at = text.find("\"run\":"); at != std::string::npos;
         at = text.find("\"run\":", at + 1))
      ++stored;
    if (stored >= 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(process->pid(), SIGINT);
  RunResult interrupted = process->Wait();
  ASSERT_EQ(interrupted.exit_code, 1) << interrupted.out << interrupted.err;
  EXPECT_NE(interrupted.out.find("run the same command again to continue"), std::string::npos)
      << interrupted.out;

  RunResult continued = Import({"--force", "--human"});
  ASSERT_EQ(continued.exit_code, 0) << continued.out << continued.err;
  EXPECT_NE(continued.out.find("Already imported: "), std::string::npos) << continued.out;
  // The first import and the forced one: each conversation held twice, not more.
  std::map<std::string, int> expected;
  for (int i = 1; i <= kCount; ++i) expected["Hello from c" + std::to_string(i)] = 2;
  EXPECT_EQ(Held(), expected);

  // The forced run is complete: the next --force stores everything again.
  RunResult again = Import({"--force", "--human"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\nStored: " + std::to_string(kCount) + "\n"), std::string::npos)
      << again.out;
}

// A journal that is not a regular file is never followed, opened or waited on.
TEST_F(ImportParallelTest, JournalMustBeARegularFile) {
  WriteExport(env_, 2, "Hello");
  ASSERT_EQ(Import({}).exit_code, 0);
  const std::filesystem::path journal = JournalPath();
  ExpectJournalRefused(
      journal,
      {
          {"fifo", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, ": not a regular file"},
          {"directory", [&] { std::filesystem::create_directory(journal); }, ": is a directory"},
      });
}

TEST_F(ImportParallelTest, JournalLinkIsNeverFollowed) {
  WriteExport(env_, 2, "Hello");
  ASSERT_EQ(Import({}).exit_code, 0);
  const std::filesystem::path journal = JournalPath();
  const std::filesystem::path elsewhere = env_.dir() / "elsewhere.txt";
  ExpectJournalRefused(journal, {{"symlink",
                                  [&] {
                                    std::ofstream(elsewhere) << "keep\n";
                                    std::filesystem::create_symlink(elsewhere, journal);
                                  },
                                  ": is a symbolic link"}});
  EXPECT_EQ(Slurp(elsewhere), "keep\n");
}

}  // namespace
}  // namespace ovl
