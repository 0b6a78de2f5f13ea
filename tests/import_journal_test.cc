#include "cli/import_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ovl::cli {
namespace {

std::filesystem::path FreshDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("ovr-journal-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lines are written as they are recorded (a killed program keeps them) and all of them are
// synced by Finish, also when more than the unsynced bound come from several threads.
TEST(ImportJournalTest, EveryRecordIsWrittenAtOnceAndKeptAcrossOpenings) {
  const auto path = FreshDir() / "import-test.jsonl";
  constexpr int kThreads = 4;
  constexpr int kEach = ImportJournal::kMostUnsynced;  // together well past the bound
  {
    auto journal = ImportJournal::Open(path);
    ASSERT_TRUE(journal) << journal.error().message();
    ASSERT_TRUE(journal->RecordStored("first", "h0", "m-first", ""));
    // Written before the call returns, synced or not.
    EXPECT_NE(ReadAll(path).find("\"m-first\""), std::string::npos);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string key = "c" + std::to_string(t) + "-" + std::to_string(i);
          ASSERT_TRUE(journal->RecordStored(key, "h", "m-" + key, ""));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(journal->RecordRemoved("m-first"));
    ASSERT_TRUE(journal->Finish());
  }
  auto again = ImportJournal::Read(path);
  ASSERT_TRUE(again) << again.error().message();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string key = "c" + std::to_string(t) + "-" + std::to_string(i);
      const JournalEntry* entry = again->Find(key);
      ASSERT_NE(entry, nullptr) << key;
      EXPECT_EQ(entry->id, "m-" + key);
    }
  }
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
}  // namespace ovl::cli
