#include "cli/import_claude.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "claude/claude.h"
#include "cli/import_formats.h"
#include "import/journal.h"
#include "import/run.h"
#include "import/scheduler.h"
#include "net/http.h"
#include "support/temp_env.h"

namespace ovl::import {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

const ExportReader& Claude() { return cli::ClaudeFormat().reader; }

// The error of a service answer with `status` and, when not empty, a Retry-After header.
Error Answered(int status, const std::string& retry_after = "") {
  http::Response response;
  response.status = status;
  response.body = R"({"error":"x","message":"boom"})";
  if (!retry_after.empty()) response.headers.emplace_back("Retry-After", retry_after);
  return api::ParseError(response);
}

// However long the service asks for, a refused store waits at most a minute before it is
// tried again; so does the growing pause.
TEST(ImportClaudeTest, RetryWaitsFollowRetryAfterUpToAMinute) {
  const struct {
    int status;
    std::string retry_after;
    int attempt;
    std::optional<milliseconds> wait;  // nullopt: not tried again
  } cases[] = {
      {429, "1", 1, seconds(1)},
      {503, "59", 4, seconds(59)},
      {429, "60", 1, seconds(60)},
      {429, "61", 1, seconds(60)},
      {503, "3600", 1, seconds(60)},
      {429, "999999", 2, seconds(60)},
      {429, "", 1, seconds(1)},
      {429, "", 3, seconds(4)},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", 2, seconds(2)},
      {429, "", 7, seconds(60)},  // 64 s
      {429, "", 40, seconds(60)},
      {500, "1", 1, std::nullopt},
      {404, "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After \"" + c.retry_after + "\", try " +
                 std::to_string(c.attempt));
    EXPECT_EQ(StoreRetryDelay(Answered(c.status, c.retry_after), c.attempt), c.wait);
  }
  EXPECT_EQ(StoreRetryDelay(Error("connection refused"), 1), std::nullopt);
}

// A run that stored the successor of memory "old" but ended before removing "old" leaves a
// journal whose "replaces" has no "removed" line. The next real import removes "old" before
// anything else, even when there is nothing new to store, and records it only once done.
TEST(ImportClaudeTest, RemovalsLeftPendingAreSentByTheNextImport) {
  TempDir dir;
  const auto export_path = dir.path() / "export.json";
  std::ofstream(export_path, std::ios::binary)
      << R"([{"uuid":"c1","name":"Chat c1","created_at":"2024-06-01T10:00:00Z",)"
         R"("chat_messages":[{"text":"Hello from c1","sender":"human"}]}])";
  ImportRequest request;
  request.file = export_path.string();
  request.dry_run = true;
  auto preview = RunImport(request, Claude(), StoreFunc{});
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->first_prepared.size(), 1u);
  // The journal holds c1 unchanged: the removal is the only thing left to do.
  const std::string journal_text = R"({"conversation":"c1","hash":")" +
                                   ContentHash(preview->first_prepared[0].content) +
                                   R"(","id":"new","replaces":"old"})"
                                   "\n";
  request.dry_run = false;

  const struct {
    std::string name;
    Status answer;        // what the service says to the removal
    std::string message;  // empty: the import succeeds
    std::vector<std::string> still_pending;
  } cases[] = {
      {"removed", {}, "", {}},
      {"already gone", Fail(Answered(404)), "", {}},
      {"refused",
       Fail(Answered(500)),
       "removing replaced memory old: Internal Server Error: boom",
       {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto journal_path = dir.path() / c.name / "import-test.jsonl";
    std::filesystem::create_directories(journal_path.parent_path());
    std::ofstream(journal_path, std::ios::binary) << journal_text;
    std::vector<std::string> removed;
    int stores = 0;
    {
      auto journal = ImportJournal::Open(journal_path);
      ASSERT_TRUE(journal) << journal.error().message();
      ImportHooks hooks;
      hooks.journal = &*journal;
      hooks.jobs.push_back({[&](const api::StoreRequest&, std::string_view,
                                std::string_view) -> Result<api::Memory> {
                              ++stores;
                              return Fail("no store expected");
                            },
                            [&](std::string_view id) -> Status {
                              removed.emplace_back(id);
                              return c.answer;
                            }});
      auto summary = RunImport(request, Claude(), hooks);
      if (c.message.empty()) {
        ASSERT_TRUE(summary) << summary.error().message();
        EXPECT_EQ(summary->already_imported, 1);
        EXPECT_EQ(summary->stored, 0);
      } else {
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message(), c.message);
      }
    }
    EXPECT_EQ(removed, std::vector<std::string>{"old"});
    EXPECT_EQ(stores, 0);
    auto after = ImportJournal::Read(journal_path);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->PendingRemovals(), c.still_pending);
  }
}

// An export of conversations c1..cN, each with one message, followed by `tail` (which
// closes the array when it is "]").
std::string ExportText(int count, const std::string& tail = "]") {
  std::string json = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) json += ",";
    json += R"({"uuid":"c)" + std::to_string(i) +
            R"(","chat_messages":[{"text":"Hello","sender":"human"}]})";
  }
  return json + tail;
}

// The export is read whole and checked before the first store: a fault after many sound
// conversations (the stores of which would already be under way were they sent as read)
// stores nothing, with one job or several.
TEST(ImportClaudeTest, AFaultAnywhereInTheExportStoresNothing) {
  TempDir dir;
  const struct {
    std::string name, text;
  } cases[] = {
      {"wrong type at the end", ExportText(40, R"(,{"uuid":"bad","chat_messages":"not a list"}])")},
      {"trailing bytes", ExportText(40, "] x")},
      {"cut short", ExportText(40, ",")},
  };
  for (const auto& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(c.name + ", jobs " + std::to_string(jobs));
      const auto path = dir.path() / "export.json";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
      ImportRequest request;
      request.file = path.string();
      request.jobs = jobs;
      std::atomic<int> stores = 0;
      ImportHooks hooks;
      for (int j = 0; j < jobs; ++j) {
        hooks.jobs.push_back({[&](const api::StoreRequest&, std::string_view,
                                  std::string_view) -> Result<api::Memory> {
                                api::Memory memory;
                                memory.id = "m" + std::to_string(++stores);
                                return memory;
                              },
                              nullptr});
      }
      auto summary = RunImport(request, Claude(), hooks);
      ASSERT_FALSE(summary);
      EXPECT_TRUE(summary.error().message().starts_with("parsing " + request.file + ": "))
          << summary.error().message();
      EXPECT_EQ(stores, 0);
    }
  }
}

// The memories shown after an import are those made while it read the export: the same as
// those prepared at once, in file order, whatever becomes of the file afterwards.
TEST(ImportClaudeTest, MemoriesAreKeptForOutputAsTheyWereMade) {
  TempDir dir;
  const auto path = dir.path() / "export.json";
  std::ofstream(path, std::ios::binary) << ExportText(8);
  ImportRequest request;
  request.file = path.string();
  request.dry_run = true;
  request.limit = 6;
  auto summary = RunImport(request, Claude(), StoreFunc{});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->prepared_for_import, 6);
  EXPECT_EQ(summary->first_prepared.size(), kPreviewCount);
  auto whole = claude::PrepareClaudeExport(request.file, request.base_path, {}, 6, false);
  ASSERT_TRUE(whole) << whole.error().message();
  std::vector<std::string> want;
  for (const auto& memory : whole->prepared)
    want.push_back(memory.conversation_id + "\n" + std::string(memory.content));
  auto kept = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(summary->prepared.ForEach([&](const PreparedMemory& memory) {
      out.push_back(memory.conversation_id + "\n" + std::string(memory.content));
    }));
    return out;
  };
  EXPECT_EQ(kept(), want);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << ExportText(5);
  EXPECT_EQ(kept(), want);

  // Without the list only the first few are kept.
  request.list_prepared = false;
  auto short_summary = RunImport(request, Claude(), StoreFunc{});
  ASSERT_TRUE(short_summary) << short_summary.error().message();
  EXPECT_EQ(short_summary->prepared.size(), 0);
  EXPECT_EQ(short_summary->first_prepared.size(), kPreviewCount);
}

// A real import stores the memories its one reading made and kept, in memory or back from
// the temporary file: in file order with one job (the next made ready while one is stored),
// the same set with several, and an export rewritten once the stores began changes nothing.
TEST(ImportClaudeTest, StoresTheMemoriesTheReadingKept) {
  TempDir dir;
  const auto path = dir.path() / "export.json";
  std::ofstream(path, std::ios::binary) << ExportText(12);
  auto whole = claude::PrepareClaudeExport(path.string(), "", {}, 0, false);
  ASSERT_TRUE(whole) << whole.error().message();
  std::vector<std::string> want;
  for (const auto& memory : whole->prepared) want.push_back(std::string(memory.content));
  for (size_t in_memory : {kPreparedMemoryBudget, size_t{0}}) {
    for (int jobs : {1, 3}) {
      SCOPED_TRACE("in memory " + std::to_string(in_memory) + ", jobs " + std::to_string(jobs));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << ExportText(12);
      ImportRequest request;
      request.file = path.string();
      request.jobs = jobs;
      request.prepared_in_memory = in_memory;
      std::mutex mutex;
      std::vector<std::string> stored;
      ImportHooks hooks;
      for (int j = 0; j < jobs; ++j) {
        hooks.jobs.push_back({[&](const api::StoreRequest& body, std::string_view sent,
                                  std::string_view) -> Result<api::Memory> {
                                // What is sent is the request, written as the client writes it.
                                EXPECT_EQ(sent, api::WriteStoreBody(body));
                                std::lock_guard guard(mutex);
                                if (stored.empty())
                                  std::ofstream(path, std::ios::binary | std::ios::trunc)
                                      << ExportText(3);
                                stored.push_back(body.content);
                                api::Memory memory;
                                memory.id = "m" + std::to_string(stored.size());
                                return memory;
                              },
                              nullptr});
      }
      auto summary = RunImport(request, Claude(), hooks);
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(summary->stored, 12);
      EXPECT_EQ(summary->prepared.size(), 12);
      if (jobs > 1) std::sort(stored.begin(), stored.end());
      std::vector<std::string> expected = want;
      if (jobs > 1) std::sort(expected.begin(), expected.end());
      EXPECT_EQ(stored, expected);
    }
  }
}

// The summary's prepared memories written ahead (past a megabyte, partly in a temporary
// file) come out as the summary writes them itself, for one memory and for many.
TEST(ImportClaudeTest, PreparedWrittenAheadMatchesTheSummary) {
  for (int count : {1, 3, 400}) {
    SCOPED_TRACE(count);
    import::ImportSummary summary;
    summary.file = "export.json";
    summary.prepared_for_import = count;
    summary.stored = count;
    summary.stored_ids.Add("m1");
    cli::PreparedAhead ahead;
    for (int i = 0; i < count; ++i) {
      PreparedMemory m;
      m.conversation_id = "c" + std::to_string(i);
      m.title = "T\"itle <" + std::to_string(i) + ">";
      m.content = std::pmr::string(static_cast<size_t>(3000 + i), 'x');
      m.content.append("\n\u2028\xE2\x80\xA8 end\t");
      m.paths = {"imports/claude"};
      m.tags = {"import"};
      m.message_count = i;
      ASSERT_TRUE(summary.prepared.Add(m));
      ahead.Add(m);
    }
    ASSERT_TRUE(ahead.whole());
    std::string itself;
    std::string from_ahead;
    {
      json::Writer w(itself, json::Layout::kIndented);
      ASSERT_TRUE(cli::WriteImportSummary(w, summary));
    }
    {
      std::ostringstream stream;
      json::Writer w(stream, json::Layout::kIndented);
      ASSERT_TRUE(cli::WriteImportSummary(w, summary, &ahead));
      w.Flush();
      from_ahead = stream.str();
    }
    EXPECT_EQ(from_ahead, itself);
    EXPECT_GT(itself.size(), count == 400 ? size_t{1} << 20 : 0);
  }
}

// Past its memory budget the list keeps memories in a temporary file; they come back the
// same and in order, texts of any size and empty ones included, and more can follow.
TEST(ImportClaudeTest, PreparedListSpillsPastItsBudget) {
  auto memory = [](int i) {
    PreparedMemory m;
    m.conversation_id = i == 1 ? "" : "c" + std::to_string(i);
    m.title = "Title " + std::to_string(i);
    m.content = std::pmr::string(static_cast<size_t>(i == 2 ? (3 << 20) : 10 * i), 'x');
    m.paths = {"imports/claude", "imports/claude/conversations"};
    m.tags = i == 3 ? std::vector<std::string>{} : std::vector<std::string>{"import", "t"};
    m.message_count = i;
    return m;
  };
  auto show = [](const PreparedMemory& m) {
    return m.conversation_id + "|" + m.title + "|" + std::to_string(m.content.size()) + "|" +
           std::to_string(m.paths.size()) + "|" + std::to_string(m.tags.size()) + "|" +
           std::to_string(m.message_count);
  };
  PreparedList list(600);  // room for the first memory only
  std::vector<std::string> want;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(list.Add(memory(i)));
      want.push_back(show(memory(i)));
    }
  };
  auto kept = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(list.ForEach([&](const PreparedMemory& m) { out.push_back(show(m)); }));
    return out;
  };
  add(0, 5);
  EXPECT_EQ(list.size(), 5);
  EXPECT_EQ(kept(), want);
  add(5, 8);
  EXPECT_EQ(kept(), want);

  // A visit that fails ends there, with its error, past the budget too; the next sees all.
  for (int last : {0, 6}) {
    int seen = 0;
    auto visited = list.Visit([&](const PreparedMemory&) -> Status {
      return seen++ == last ? Fail("enough") : Status{};
    });
    ASSERT_FALSE(visited);
    EXPECT_EQ(visited.error().message(), "enough");
    EXPECT_EQ(seen, last + 1);
  }
  EXPECT_EQ(kept(), want);
}

}  // namespace
}  // namespace ovl::import
