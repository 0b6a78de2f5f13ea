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
struct ClaudeImportSummary {
  // Where the prepared contents live; not written. Declared first so that it goes last.
  std::shared_ptr<std::pmr::memory_resource> content_memory;

  bool success = true;                                 // "success"
  std::string file;                                    // "file", as given
  int64_t conversations_scanned = 0;                   // "conversations_scanned"
  int64_t prepared_for_import = 0;                     // "prepared_for_import"
  int64_t skipped = 0;                                 // "skipped"
  bool dry_run = false;                                // "dry_run"
  int64_t stored = 0;                                  // "stored"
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
};

// Stores one memory and gives it back as the service answered.
using StoreFunc = std::function<Result<api::Memory>(const api::StoreRequest&)>;
// Told after each stored memory: how many are stored so far and how many will be.
using StoreProgressFunc = std::function<void(int64_t stored, int64_t total)>;

// Prepares the export and, unless it is a dry run, stores each prepared memory in file
// order, one at a time. Failure: the export's "reading ..."/"parsing ..." error (nothing is
// stored), or "storing conversation <uuid>: <cause>" at the first failed store (the ones
// before it stay stored, the rest are not sent).
Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress = nullptr);

// The summary as JSON: every member in record order, "stored_ids" and "prepared" left out
// when empty.
void WriteClaudeImportSummary(json::Writer& w, const ClaudeImportSummary& summary);

// The text form of the summary (the first five prepared memories of a dry run, without
// their content).
void PrintClaudeImportHuman(std::ostream& out, const ClaudeImportSummary& summary);

}  // namespace ovl::cli
