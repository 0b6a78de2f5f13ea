#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "base/error.h"
#include "claude/claude.h"

// What an import tells its caller: progress while it runs, then its outcome.
namespace ovl::import {

// The outcome of one import.
struct ClaudeImportSummary {
  // Where the prepared contents live. Declared first so that it goes last.
  std::shared_ptr<std::pmr::memory_resource> content_memory;

  bool success = true;
  std::string file;  // as given
  int64_t conversations_scanned = 0;
  int64_t prepared_for_import = 0;
  int64_t skipped = 0;
  bool dry_run = false;
  int64_t stored = 0;
  int64_t already_imported = 0;                        // unchanged since stored
  int64_t replaced = 0;                                // changed, stored again
  std::vector<std::string> stored_ids;                 // sorted
  std::vector<claude::PreparedClaudeMemory> prepared;  // in file order
};

// Receives the progress of an import. The calls come from one thread at a time (not always
// the same one), in the order of the stages: reading first, then storing.
class Sink {
 public:
  virtual ~Sink() = default;
  // `read` of the `total` bytes of the export read so far.
  virtual void Reading(uint64_t read, uint64_t total) = 0;
  // `stored` of the `total` memories of this run stored and recorded so far: once with 0
  // before the first store (when there is something to store), then after each store.
  virtual void Storing(int64_t stored, int64_t total) = 0;
  // The outcome of the import, told once at the end; what this returns is the import's.
  virtual Status Finished(Result<ClaudeImportSummary> outcome) = 0;
};

// Attached to the error of an import that failed at a store ("storing conversation <uuid>:
// <cause>"): how far the stores of the run got. What was stored is recorded in the journal,
// so the same command continues from there.
struct StoreFailure {
  int64_t stored = 0;  // stored and recorded in this run
  int64_t total = 0;   // to be stored in this run
};

}  // namespace ovl::import
