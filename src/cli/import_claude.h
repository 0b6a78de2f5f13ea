#pragma once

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
#include "base/json_writer.h"
#include "claude/claude.h"

// The `import claude` command: prepares a Claude chat export and stores one memory per
// conversation.
namespace ovl::cli {

// The outcome of one import, written as the whole JSON document (not in the envelope).
struct claudeImportSummary {
  // Where the prepared contents live; not written. Declared first so that it goes last.
  std::shared_ptr<std::pmr::memory_resource> ContentMemory;

  bool Success = true;                                 // "success"
  std::string File;                                    // "file", as given
  int64_t ConversationsScanned = 0;                    // "conversations_scanned"
  int64_t PreparedForImport = 0;                       // "prepared_for_import"
  int64_t Skipped = 0;                                 // "skipped"
  bool DryRun = false;                                 // "dry_run"
  int64_t Stored = 0;                                  // "stored"
  std::vector<std::string> StoredIDs;                  // "stored_ids", left out when empty
  std::vector<claude::preparedClaudeMemory> Prepared;  // "prepared", left out when empty
};

// What runClaudeImport is asked to do.
struct claudeImportRequest {
  std::string file;       // used as given
  std::string base_path;  // normalised during preparation
  std::vector<std::string> tags;
  int64_t limit = 0;  // 0: all conversations
  bool include_empty = false;
  bool dry_run = false;
  std::optional<double> importance;  // sent only when present
  std::string provenance;            // always sent
};

// Stores one memory and gives it back as the service answered.
using StoreFunc = std::function<Result<api::Memory>(const api::StoreRequest&)>;
// Told after each stored memory: how many are stored so far and how many will be.
using StoreProgressFunc = std::function<void(int64_t stored, int64_t total)>;

// Prepares the export and, unless it is a dry run, stores each prepared memory in file
// order, one at a time. Failure: the export's "reading ..."/"parsing ..." error (nothing is
// stored), or "storing conversation <uuid>: <cause>" at the first failed store (the ones
// before it stay stored, the rest are not sent).
Result<claudeImportSummary> runClaudeImport(const claudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress = nullptr);

// The summary as JSON: every member in record order, "stored_ids" and "prepared" left out
// when empty.
void writeClaudeImportSummary(json::Writer& w, const claudeImportSummary& summary);

// The text form of the summary (the first five prepared memories of a dry run, without
// their content).
void printClaudeImportHuman(std::ostream& out, const claudeImportSummary& summary);

}  // namespace ovl::cli
