#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "import/journal.h"

namespace ovl::import {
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

// Lines from older runs, a crash or a hand edit: the sound ones count, later lines win,
// and the rest are passed over.
TEST(ImportJournalTest, ReadsSoundLinesAndPassesOverTheRest) {
  const std::string lines = std::string(R"({"conversation":"a","hash":"h1","id":"m1"})") + "\n" +
                            R"({"conversation":"b","hash":"h2","id":"m2","replaces":"m0"})"
                            "\n"
                            "not json\n"
                            "[1,2]\n" +
                            R"({"conversation":"c","id":5})"
                            "\n" +  // id not a text
                            // the last id counts
                            R"({"conversation":"d","id":"x","id":"m4","hash":"h4"} )"
                            "\n" +
                            R"({"conversation":"e\u0301","hash":"h5","id":"m5"})"
                            "\n" +
                            R"({"conversation":"a","hash":"h7","id":"m7"} trailing)"
                            "\n" +
                            R"({"removed":"m0"})"
                            "\n" +
                            R"({"conversation":"a","hash":"h8","id":"m8"})"
                            "\n";
  const std::string torn = R"({"conversation":"g","hash":"h9","id":"m9")";
  // Valid UTF-8 throughout, and with one line that is not (read with the byte replaced).
  const std::string bad_line = "{\"conversation\":\"f\xff\",\"hash\":\"h6\",\"id\":\"m6\"}\n";
  for (const std::string& text : {lines + torn, lines + bad_line + torn}) {
    SCOPED_TRACE(text.size());
    const auto path = FreshDir() / "import-test.jsonl";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    auto journal = ImportJournal::Read(path);
    ASSERT_TRUE(journal) << journal.error().message();
    const struct {
      const char* key;
      const char* id;  // nullptr: not known
    } expected[] = {{"a", "m8"}, {"b", "m2"},         {"c", nullptr},
                    {"d", "m4"}, {"e\xcc\x81", "m5"}, {"g", nullptr}};
    for (const auto& e : expected) {
      const JournalEntry* entry = journal->Find(e.key);
      if (e.id == nullptr) {
        EXPECT_EQ(entry, nullptr) << e.key;
      } else {
        ASSERT_NE(entry, nullptr) << e.key;
        EXPECT_EQ(entry->id, e.id) << e.key;
      }
    }
    EXPECT_EQ(journal->Find("f\xef\xbf\xbd") != nullptr, text.find('\xff') != std::string::npos);
    EXPECT_TRUE(journal->PendingRemovals().empty());
    std::filesystem::remove_all(path.parent_path());
  }
}

}  // namespace
}  // namespace ovl::import
