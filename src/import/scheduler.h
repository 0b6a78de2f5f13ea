#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "import/run.h"

// Storing the memories of an import: the parallel jobs, their retries and the journal
// records around each store.
namespace ovl::import {

// How many times a store refused with 429 or 503 is tried in all, and the longest wait
// between two tries.
inline constexpr int kStoreAttempts = 5;
inline constexpr std::chrono::milliseconds kLongestRetryWait = std::chrono::seconds(60);

// How long to wait before trying a store again after `error`, or nullopt when `error` is
// not a 429 or 503 answer. `attempt` is 1 after the first try. Retry-After in seconds is
// honoured up to kLongestRetryWait; otherwise 1 s, doubled after each try.
std::optional<std::chrono::milliseconds> StoreRetryDelay(const Error& error, int attempt);

// One memory to store: its place in the prepared list, its journal key and hash, and the
// memory of an earlier import it replaces (empty: none).
struct PendingStore {
  size_t index = 0;
  std::string key;
  std::string hash;  // empty until needed
  std::string replaces;
};

// The stores of a real import: first the removals an earlier run left pending (unless
// --force), then `pending` (indexes into `summary.prepared`) with the jobs of `hooks`,
// filling `summary.stored_ids` (sorted), `stored` and `replaced`. Fails as RunClaudeImport.
Status StorePending(const ClaudeImportRequest& request, const ClaudeImportHooks& hooks,
                    const std::vector<PendingStore>& pending, ClaudeImportSummary& summary);

}  // namespace ovl::import
