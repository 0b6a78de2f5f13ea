#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "import/request.h"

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

// One memory to store: its place among the stores of this run (file order), the memory,
// its journal key and hash, and the memory of an earlier import it replaces (empty: none).
struct PendingStore {
  int64_t order = 0;
  PreparedMemory memory;
  std::string key;
  std::string hash;  // empty until needed
  std::string replaces;
};

// Takes the next memory to store; false when no more are wanted (a store failed, or the
// import was asked to stop), and the producer should then end.
using PutStore = std::function<bool(PendingStore)>;
// Hands the `total` memories to store to `put`, in file order, as they are made.
using ProduceStores = std::function<Status(const PutStore& put)>;

// The stores of a real import: first the removals an earlier run left pending (unless
// --force), then the memories `produce` hands over, with the jobs of `hooks` (at most a
// few memories per job wait to be stored, so memory stays flat however many there are),
// filling `summary.stored_ids` (sorted), `stored` and `replaced`. Fails as RunImport,
// or with the producer's error (after the stores under way have ended).
Status StorePending(const ImportRequest& request, const ImportHooks& hooks, int64_t total,
                    const ProduceStores& produce, ImportSummary& summary);

}  // namespace ovl::import
