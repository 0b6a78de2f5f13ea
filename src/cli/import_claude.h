#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "claude/claude.h"
#include "json/writer.h"

// The `import claude` command: prepares a Claude chat export and stores one memory per
// conversation.
namespace ovl::cli {

// The outcome of one import, written as the whole JSON document (not in the envelope).
struct ClaudeImportSummary {
  // Where the prepared contents live; not written. Declared first so that it goes last.
  std::shared_ptr<std::pmr::memory_resource> content_memory;

  bool success = true;                // "success"
  std::string file;                   // "file", as given
  int64_t conversations_scanned = 0;  // "conversations_scanned"
  int64_t prepared_for_import = 0;    // "prepared_for_import"
  int64_t skipped = 0;                // "skipped"
  bool dry_run = false;               // "dry_run"
  int64_t stored = 0;                 // "stored"
  int64_t already_imported = 0;       // "already_imported", left out when 0: unchanged since stored
  int64_t replaced = 0;               // "replaced", left out when 0: changed, stored again
  std::vector<std::string> stored_ids;                 // "stored_ids", left out when empty
  std::vector<claude::PreparedClaudeMemory> prepared;  // "prepared", left out when empty
};

// What RunClaudeImport is asked to do.
struct ClaudeImportRequest {
  std::string file;       // used as given
  std::string base_path;  // normalised during preparation
  std::vector<std::string> tags;
  int64_t limit = 0;  // 0: all conversations
  bool include_empty = false;
  bool dry_run = false;
  std::optional<double> importance;  // sent only when present
  std::string provenance;            // always sent
  bool force = false;                // store every prepared memory, whatever the journal says
  int jobs = 1;                      // stores sent at once
};

class ImportJournal;

// Stores one memory and gives it back as the service answered; a non-empty idempotency key
// goes with the request (a service that honours it makes one memory for a repeated key).
using StoreFunc =
    std::function<Result<api::Memory>(const api::StoreRequest&, std::string_view idempotency_key)>;
// Removes one memory.
using RemoveFunc = std::function<Status(std::string_view id)>;
// Told after each stored memory: how many are stored so far and how many will be.
using StoreProgressFunc = std::function<void(int64_t stored, int64_t total)>;
// Waits before a store is tried again.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// How many times a store refused with 429 or 503 is tried in all, and the longest wait
// between two tries.
inline constexpr int kStoreAttempts = 5;
inline constexpr std::chrono::milliseconds kLongestRetryWait = std::chrono::seconds(60);

// How far the stores of a real import got, also when it failed.
struct ImportOutcome {
  int64_t stored = 0;  // stored (and recorded) in this run
  int64_t total = 0;   // to be stored in this run
};

// What one job of an import talks to the service with. Nothing in it is shared with another
// job: each has its own client.
struct ImportJob {
  StoreFunc store;
  RemoveFunc remove;  // removes replaced memories; none: they are left
};

// What RunClaudeImport stores with. `jobs` holds one ImportJob per parallel job (at least
// one; job i only ever calls jobs[i], and removals pending from an earlier run go through
// jobs[0] before the jobs start).
struct ClaudeImportHooks {
  std::vector<ImportJob> jobs;
  StoreProgressFunc progress;               // called from one thread at a time
  json::ReadProgress reading;               // bytes of the export read so far
  ImportJournal* journal = nullptr;         // none: every prepared memory is stored
  const std::atomic<bool>* stop = nullptr;  // set: no new store is started
  SleepFunc sleep;                          // none: std::this_thread::sleep_for
  ImportOutcome* outcome = nullptr;         // filled after the stores of a real import
};

// Prepares the export and, unless it is a dry run, stores each prepared memory that the
// journal does not hold unchanged, up to `request.jobs` at a time (in file order, one at a
// time, with one job). With a journal, each store carries an idempotency key recorded in
// the journal before the request goes out, and each stored memory is recorded as soon as it
// is stored; the memory of an earlier import that a changed conversation replaces is
// removed after the new one is stored. A --force run that was interrupted is continued by
// the next --force run: what it stored is not stored a third time. A store refused with 429 or 503
// is tried again (up to kStoreAttempts in all) after the answer's Retry-After or a growing pause;
// no other failure is tried again. Failure: the export's "reading ..."/"parsing ..." error (nothing
// is stored), "storing conversation <uuid>: <cause>" at the first failed store (no new
// store starts; the ones before it stay stored and recorded), "removing replaced memory
// <id>: <cause>", or, when `stop` was set, "import interrupted: <n> of <m> memories stored
// and recorded; run the same command again to continue".
Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const ClaudeImportHooks& hooks);
// The same with one StoreFunc and no journal.
Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress = nullptr);

// How long to wait before trying a store again after `error`, or nullopt when `error` is
// not a 429 or 503 answer. `attempt` is 1 after the first try. Retry-After in seconds is
// honoured up to kLongestRetryWait; otherwise 1 s, doubled after each try.
std::optional<std::chrono::milliseconds> StoreRetryDelay(const Error& error, int attempt);

// The summary as JSON: every member in record order, "stored_ids" and "prepared" left out
// when empty, "already_imported" and "replaced" when 0.
void WriteClaudeImportSummary(json::Writer& w, const ClaudeImportSummary& summary);

// The text form of the summary (the first five prepared memories of a dry run, without
// their content).
void PrintClaudeImportHuman(std::ostream& out, const ClaudeImportSummary& summary);

}  // namespace ovl::cli
