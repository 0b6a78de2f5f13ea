#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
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
  // Valid UTF-8 throughout, and with one line that is not: this program writes every line as
  // valid UTF-8, so that one was damaged and is not read.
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
    EXPECT_EQ(journal->Find("f\xef\xbf\xbd"), nullptr);
    EXPECT_EQ(journal->Find("f\xff"), nullptr);
    // Not JSON, not an object, text after the object, the torn last line, and the damaged one.
    EXPECT_EQ(journal->UnreadableLines(), text.find('\xff') != std::string::npos ? 5 : 4);
    EXPECT_TRUE(journal->PendingRemovals().empty());
    std::filesystem::remove_all(path.parent_path());
  }
}

// A journal that is mostly superseded lines is rewritten when opened, keeping exactly what
// the old lines said: every conversation's memory, an unfinished --force run and what it
// stored (also where a later store superseded it), replaced memories still to remove, and
// unanswered intents. What is done (removals, finished runs) is dropped.
TEST(ImportJournalTest, CompactionKeepsWhatTheLinesSay) {
  const auto path = FreshDir() / "import-test.jsonl";
  std::filesystem::create_directories(path.parent_path());
  std::string text;
  // Three finished --force runs over a and b, each superseding the one before.
  for (const std::string run : {"r1", "r2", "r3"}) {
    text += R"({"forced":")" + run + "\"}\n";
    for (const std::string key : {"a", "b"}) {
      text += R"({"intent":"k-)" + run + key + R"(","conversation":")" + key + R"(","hash":"h"})" +
              "\n";
      text += R"({"conversation":")" + key + R"(","hash":"h","id":"m-)" + run + key +
              R"(","run":")" + run + "\"}\n";
    }
    text += R"({"forced_done":")" + run + "\"}\n";
  }
  // c was replaced twice: one old memory removed, one still to remove.
  text += R"({"conversation":"c","hash":"c1","id":"m-c1"})"
          "\n"
          R"({"conversation":"c","hash":"c2","id":"m-c2","replaces":"m-c1"})"
          "\n"
          R"({"removed":"m-c1"})"
          "\n"
          R"({"conversation":"c","hash":"c3","id":"m-c3","replaces":"m-c2"})"
          "\n"
          // An unfinished --force run stored a and d; a was stored again after it.
          R"({"forced":"f"})"
          "\n"
          R"({"conversation":"a","hash":"ha","id":"m-fa","run":"f"})"
          "\n"
          R"({"conversation":"d","hash":"hd","id":"m-fd","run":"f"})"
          "\n"
          R"({"conversation":"a","hash":"ha2","id":"m-a2"})"
          "\n"
          // A store of e was sent and never answered.
          R"({"intent":"k-e","conversation":"e","hash":"he"})"
          "\n"
          // A record of a later version is kept as it stands; what is not JSON goes.
          R"({"future":"x"})"
          "\n"
          "not json\n";
  std::ofstream(path, std::ios::binary) << text;

  struct State {
    std::vector<std::string> ids, pending;
    std::string forced_run, intent;
    bool fa, fd, fa2;
  };
  auto state_of = [](const ImportJournal& j) {
    State s;
    for (const char* key : {"a", "b", "c", "d", "e"}) {
      const JournalEntry* entry = j.Find(key);
      s.ids.push_back(entry == nullptr ? "-" : entry->hash + "/" + entry->id);
    }
    s.pending = j.PendingRemovals();
    s.forced_run = j.UnfinishedForcedRun();
    s.intent = j.UnansweredIntent("e", "he");
    s.fa = j.StoredInForcedRun("a", "ha");
    s.fd = j.StoredInForcedRun("d", "hd");
    s.fa2 = j.StoredInForcedRun("a", "ha2");
    return s;
  };
  auto before = ImportJournal::Read(path);
  ASSERT_TRUE(before) << before.error().message();
  const State want = state_of(*before);
  EXPECT_EQ(want.ids, (std::vector<std::string>{"ha2/m-a2", "h/m-r3b", "c3/m-c3", "hd/m-fd", "-"}));
  EXPECT_EQ(want.pending, std::vector<std::string>{"m-c2"});
  EXPECT_EQ(want.forced_run, "f");
  EXPECT_EQ(want.intent, "k-e");
  EXPECT_TRUE(want.fa && want.fd && !want.fa2);
  const int64_t lines_before = std::count(text.begin(), text.end(), '\n');

  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    auto journal = ImportJournal::Open(path);
    ASSERT_TRUE(journal) << journal.error().message();
    // forced f, its superseded a, the pending removal, four conversations, one intent, the
    // later version's record (and at the second opening the record added after the first,
    // nothing to drop).
    EXPECT_EQ(journal->LineCount(), opening == 0 ? 9 : 10);
    const std::string rewritten = ReadAll(path);
    EXPECT_NE(rewritten.find("{\"future\":\"x\"}\n"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find("not json"), std::string::npos) << rewritten;
    EXPECT_LT(journal->LineCount(), lines_before);
    const State got = state_of(*journal);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.pending, want.pending);
    EXPECT_EQ(got.forced_run, want.forced_run);
    EXPECT_EQ(got.intent, want.intent);
    EXPECT_EQ(std::make_tuple(got.fa, got.fd, got.fa2),
              std::make_tuple(want.fa, want.fd, want.fa2));
    // Records go on after the rewrite, to the new file.
    if (opening == 0) {
      ASSERT_TRUE(journal->RecordStored("g", "hg", "m-g", ""));
      ASSERT_TRUE(journal->Finish());
    }
  }
  auto after = ImportJournal::Read(path);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_NE(after->Find("g"), nullptr);
  EXPECT_EQ(after->Find("g")->id, "m-g");
  EXPECT_EQ(state_of(*after).ids, want.ids);
  // Nothing but the journal is left in its folder (and the lock beside it).
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
}  // namespace ovl::import
