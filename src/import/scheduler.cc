#include "import/scheduler.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "api/client.h"
#include "base/encoding.h"
#include "base/text.h"
#include "import/journal.h"
#include "platform/interrupt.h"
#include "platform/random.h"

namespace ovl::import {

namespace {

constexpr std::string_view kSource = "ovl";

// A name for a --force run, unique enough to tell two runs apart in one journal: 16 random
// bytes as base64url, or the clock when the random source fails.
std::string NewRunName() {
  std::array<unsigned char, 16> bytes{};
  if (crypto::RandomBytes(bytes)) {
    return encoding::Base64URL(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

std::string ContinueHint(int64_t stored, int64_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) +
         " memories stored and recorded; run the same command again to continue";
}

std::optional<std::chrono::milliseconds> StoreRetryDelay(const Error& error, int attempt) {
  const api::APIError* api_error = error.Find<api::APIError>();
  if (api_error == nullptr || (api_error->status != 429 && api_error->status != 503))
    return std::nullopt;
  // Retry-After in whole seconds; a date or anything else falls back to the growing pause.
  const std::string_view after = text::Trim(api_error->retry_after);
  if (!after.empty() && after.size() <= 6 &&
      std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto wait = std::chrono::milliseconds(std::stoll(std::string(after)) * 1000);
    return std::min(wait, kLongestRetryWait);
  }
  const int doublings = std::clamp(attempt - 1, 0, 6);
  return std::min(std::chrono::milliseconds(1000LL << doublings), kLongestRetryWait);
}

Status StorePending(const ImportRequest& request, const ImportHooks& hooks, int64_t total,
                    const ProduceStores& produce, ImportSummary& summary) {
  auto stopped = [&] { return hooks.stop != nullptr && hooks.stop->Requested(); };
  auto remove_replaced = [&](const ImportJob& job, const std::string& id) -> Status {
    if (!job.remove) return {};
    auto removed = job.remove(id);
    // Gone already (removed by hand, or by a run that died before recording it): done.
    if (!removed) {
      const api::APIError* api_error = removed.error().Find<api::APIError>();
      if (api_error == nullptr || api_error->status != 404) return removed;
    }
    return hooks.journal->RecordRemoved(id);
  };
  // Replaced memories an earlier run stored the successor of but did not get to remove.
  if (hooks.journal != nullptr && !request.force) {
    for (const std::string& id : hooks.journal->PendingRemovals()) {
      if (auto removed = remove_replaced(hooks.jobs.front(), id); !removed)
        return Wrap("removing replaced memory " + id, std::move(removed).error());
    }
  }

  // A --force run is named in the journal, so that an interruption can be continued.
  std::string forced_run;
  if (hooks.journal != nullptr && request.force) {
    if (!hooks.journal->UnfinishedForcedRun().empty()) {
      forced_run = hooks.journal->UnfinishedForcedRun();
    } else {
      forced_run = NewRunName();
      if (auto begun = hooks.journal->RecordForcedRun(forced_run); !begun)
        return Wrap("recording the import", std::move(begun).error());
    }
  }

  if (hooks.sink != nullptr && total > 0) hooks.sink->Storing(0, total);

  std::mutex mutex;  // guards everything below that the jobs share
  // The first failed store, by file order: its place and conversation, and the cause.
  struct Failure {
    int64_t order;
    std::string conversation_id;
    Error error;
  };
  std::optional<Failure> failure;
  bool interrupted = false;

  auto sleep = [&](std::chrono::milliseconds wait) {
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else if (hooks.stop != nullptr) {
      hooks.stop->WaitFor(wait);  // a stop request does not wait for the whole pause
    } else {
      std::this_thread::sleep_for(wait);
    }
  };

  auto store_one = [&](const ImportJob& job, PendingStore& item) -> Status {
    const PreparedMemory& memory = item.memory;
    // The intent goes to the journal before the request: when the answer is lost (a kill, a
    // crash), the next run sends the same key and a service that honours it stores nothing
    // twice.
    std::string idempotency_key;
    if (hooks.journal != nullptr) {
      if (item.hash.empty()) item.hash = ContentHash(memory.content);
      idempotency_key = hooks.journal->UnansweredIntent(item.key, item.hash);
      if (idempotency_key.empty())
        idempotency_key = IdempotencyKey(item.key, item.hash, item.replaces, forced_run);
      OVL_TRY(hooks.journal->RecordIntent(idempotency_key, item.key, item.hash));
    }
    api::StoreRequest body;
    body.content.assign(memory.content);
    body.paths = memory.paths;
    body.tags = memory.tags;
    body.source = kSource;
    body.provenance = request.provenance;
    body.importance = request.importance;
    Result<api::Memory> stored = job.store(body, idempotency_key);
    for (int attempt = 1; !stored && attempt < kStoreAttempts && !stopped(); ++attempt) {
      const auto wait = StoreRetryDelay(stored.error(), attempt);
      if (!wait) break;
      sleep(*wait);
      if (stopped()) break;
      stored = job.store(body, idempotency_key);
    }
    if (!stored) return Fail(std::move(stored).error());
    if (hooks.journal != nullptr) {
      OVL_TRY(
          hooks.journal->RecordStored(item.key, item.hash, stored->id, item.replaces, forced_run));
    }
    {
      std::lock_guard guard(mutex);
      summary.stored_ids.Add(stored->id);
      if (!item.replaces.empty()) ++summary.replaced;
      if (hooks.sink != nullptr)
        hooks.sink->Storing(static_cast<int64_t>(summary.stored_ids.size()), total);
    }
    if (!item.replaces.empty()) {
      if (auto removed = remove_replaced(job, item.replaces); !removed)
        return Wrap("removing replaced memory " + item.replaces, std::move(removed).error());
    }
    return {};
  };
  // Notes a failed store; the mutex is held.
  auto note_failure = [&](const PendingStore& item, Error error) {
    if (!failure || failure->order > item.order)
      failure.emplace(Failure{item.order, item.memory.conversation_id, std::move(error)});
  };
  // Whether another store may start; the mutex is held.
  auto may_start = [&] {
    if (failure) return false;
    if (stopped()) {
      interrupted = true;
      return false;
    }
    return true;
  };

  const size_t jobs =
      std::clamp<size_t>(static_cast<size_t>(std::max(request.jobs, 1)), 1, hooks.jobs.size());
  Status produced;
  if (jobs == 1 || total <= 1) {
    // One job: each memory is stored as soon as it is made, on this thread.
    produced = produce([&](PendingStore item) {
      {
        std::lock_guard guard(mutex);
        if (!may_start()) return false;
      }
      if (auto done = store_one(hooks.jobs.front(), item); !done) {
        std::lock_guard guard(mutex);
        note_failure(item, std::move(done).error());
        return false;
      }
      return true;
    });
  } else {
    // Several jobs take the memories from a short queue that this thread fills as it reads
    // the export: a few memories per job wait, never the whole export.
    const size_t most_waiting = 2 * jobs;
    std::deque<PendingStore> queue;
    bool produced_all = false;
    std::condition_variable changed;
    auto run_job = [&](const ImportJob& job) {
      for (;;) {
        PendingStore item;
        {
          std::unique_lock guard(mutex);
          changed.wait(guard, [&] { return !queue.empty() || produced_all || failure; });
          if (!may_start() || queue.empty()) {
            changed.notify_all();
            return;
          }
          item = std::move(queue.front());
          queue.pop_front();
          changed.notify_all();
        }
        if (auto done = store_one(job, item); !done) {
          std::lock_guard guard(mutex);
          note_failure(item, std::move(done).error());
          changed.notify_all();
          return;
        }
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (size_t j = 0; j < jobs; ++j) threads.emplace_back(run_job, std::cref(hooks.jobs[j]));
    produced = produce([&](PendingStore item) {
      std::unique_lock guard(mutex);
      // A stop request is seen within a moment even while every job is busy.
      while (queue.size() >= most_waiting && !failure && !stopped())
        changed.wait_for(guard, std::chrono::milliseconds(50));
      if (!may_start()) return false;
      queue.push_back(std::move(item));
      changed.notify_all();
      return true;
    });
    {
      std::lock_guard guard(mutex);
      produced_all = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    // Memories made but never taken by a job (after a failure or a stop) are not stored.
  }

  // Stopped before every pending memory was stored (read once: a late signal cannot make
  // the run both complete and interrupted).
  const int64_t stored_count = static_cast<int64_t>(summary.stored_ids.size());
  const bool cut_short = interrupted || (stopped() && stored_count < total);
  if (!failure && !cut_short && produced && !forced_run.empty()) {
    if (auto done = hooks.journal->RecordForcedRunDone(forced_run); !done)
      return Wrap("recording the import", std::move(done).error());
  }
  // Every record on the disk before the outcome is told.
  if (hooks.journal != nullptr) {
    if (auto synced = hooks.journal->Finish(); !synced && !failure)
      return Wrap("recording stored memories", std::move(synced).error());
  }

  summary.stored_ids.Sort();
  summary.stored = stored_count;
  if (failure) {
    return Fail(Error::Wrap("storing conversation " + failure->conversation_id,
                            std::move(failure->error), StoreFailure{summary.stored, total}));
  }
  if (cut_short) return Fail("import interrupted: " + ContinueHint(summary.stored, total));
  if (!produced) return produced;
  return {};
}

}  // namespace ovl::import
