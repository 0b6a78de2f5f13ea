#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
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
  ClaudeImportRequest request;
  request.file = export_path.string();
  request.dry_run = true;
  auto preview = RunClaudeImport(request, StoreFunc{});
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
      ClaudeImportHooks hooks;
      hooks.journal = &*journal;
      hooks.jobs.push_back({[&](const api::StoreRequest&, std::string_view) -> Result<api::Memory> {
                              ++stores;
                              return Fail("no store expected");
                            },
                            [&](std::string_view id) -> Status {
                              removed.emplace_back(id);
                              return c.answer;
                            }});
      auto summary = RunClaudeImport(request, hooks);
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

}  // namespace
}  // namespace ovl::import
