#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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

// One memory to store: its place among the stores of this run (file order), its
// conversation, the request and its body as sent, its journal key and hash, and the memory
// of an earlier import it replaces (empty: none).
struct PendingStore {
  int64_t order = 0;
  std::string conversation_id;
  api::StoreRequest request;
  // The request written as the job sends it: made by the producer while the jobs wait for
  // the service, so that a job between two stores only sends.
  std::string body;
  std::string key;
  std::string hash;  // empty until needed
  std::string replaces;
};

// Makes `item` the store of `memory` as `request` asks (its conversation, request and body).
void PrepareStore(const ImportRequest& request, const PreparedMemory& memory, PendingStore& item);

// Takes the next memory to store; false when no more are wanted (a store failed, or the
// import was asked to stop), and the producer should then end.
using PutStore = std::function<bool(PendingStore)>;
// Hands the `total` memories to store to `put`, in file order, as they are made.
using ProduceStores = std::function<Status(const PutStore& put)>;

// The stores of a real import: first the removals an earlier run left pending (unless
// --force), then the memories the producer hands over, with the jobs of `hooks` (at most a
// few memories per job wait to be stored, so memory stays flat however many there are),
// filling `summary.stored_ids` (sorted), `stored` and `replaced`. One scheduler runs once.
class StoreScheduler {
 public:
  StoreScheduler(const ImportRequest& request, const ImportHooks& hooks, int64_t total,
                 ImportSummary& summary);

  // Runs the stores of the `total` memories `produce` hands over. Fails as RunImport, or
  // with the producer's error (after the stores under way have ended).
  Status Run(const ProduceStores& produce);

 private:
  // The first failed store, by file order: its place and conversation, and the cause.
  struct Failure {
    int64_t order;
    std::string conversation_id;
    Error error;
  };

  // Removes the replaced memories an earlier run stored the successor of but did not get
  // to remove.
  Status RemoveLeftOver();
  // Names a --force run in the journal (or takes up the unfinished one), so that an
  // interruption can be continued.
  Status BeginForcedRun();
  // Removes the replaced memory `id` through `job` and records it; gone already is done.
  Status RemoveReplaced(const ImportJob& job, const std::string& id);
  // Stores one memory through `job`, tried again after 429 and 503, and records it.
  Status StoreOne(const ImportJob& job, PendingStore& item);
  // Stores each memory as it is made, on this thread (for one store, where a thread of its
  // own would gain nothing).
  Status RunOnOneJob(const ProduceStores& produce);
  // Fills a short queue as the memories are made, from which `jobs` threads store (one job
  // stores them one after the other in file order while the next are being made).
  Status RunOnJobs(const ProduceStores& produce, size_t jobs);
  // One job's thread: takes memories from the queue until it is done or must stop.
  void RunJob(const ImportJob& job);
  // Records the outcome: the end of a --force run, the journal on the disk, the summary.
  Status Finish(Status produced);

  bool Stopped() const;
  // Waits before a store is tried again; a stop request ends the wait.
  void Sleep(std::chrono::milliseconds wait) const;
  // With mutex_ held: notes a failed store; whether another store may start.
  void NoteFailure(const PendingStore& item, Error error);
  bool MayStart();

  const ImportRequest& request_;
  const ImportHooks& hooks_;
  const int64_t total_;
  ImportSummary& summary_;
  std::string forced_run_;  // the --force run's name in the journal; empty: none

  std::mutex mutex_;  // guards everything below, which the jobs share
  std::condition_variable changed_;
  std::optional<Failure> failure_;
  bool interrupted_ = false;
  std::deque<PendingStore> queue_;
  size_t most_waiting_ = 0;
  bool produced_all_ = false;
};

}  // namespace ovl::import
