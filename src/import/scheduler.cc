#include "import/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "api/client.h"
#include "auth/pkce.h"
#include "base/text.h"
#include "import/journal.h"
#include "platform/interrupt.h"

namespace ovl::import {

namespace {

constexpr std::string_view kSource = "ovl";

// A name for a --force run, unique enough to tell two runs apart in one journal.
std::string NewRunName() {
  auto state = auth::GenerateState();
  if (state) return *state;
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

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

Status StorePending(const ClaudeImportRequest& request, const ClaudeImportHooks& hooks,
                    const std::vector<PendingStore>& pending, ClaudeImportSummary& summary) {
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

  const auto total = static_cast<int64_t>(pending.size());
  summary.stored_ids.reserve(pending.size());
  if (hooks.sink != nullptr && total > 0) hooks.sink->Storing(0, total);

  std::mutex mutex;  // guards everything below that the jobs share
  size_t next = 0;
  std::optional<std::pair<size_t, Error>> failure;  // the first failed store, by file order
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

  auto store_one = [&](const ImportJob& job, const PendingStore& item) -> Status {
    const claude::PreparedClaudeMemory& memory = summary.prepared[item.index];
    // The intent goes to the journal before the request: when the answer is lost (a kill, a
    // crash), the next run sends the same key and a service that honours it stores nothing
    // twice.
    std::string hash = item.hash;
    std::string idempotency_key;
    if (hooks.journal != nullptr) {
      if (hash.empty()) hash = ContentHash(memory.content);
      idempotency_key = hooks.journal->UnansweredIntent(item.key, hash);
      if (idempotency_key.empty())
        idempotency_key = IdempotencyKey(item.key, hash, item.replaces, forced_run);
      OVL_TRY(hooks.journal->RecordIntent(idempotency_key, item.key, hash));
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
      OVL_TRY(hooks.journal->RecordStored(item.key, hash, stored->id, item.replaces, forced_run));
    }
    {
      std::lock_guard guard(mutex);
      summary.stored_ids.push_back(stored->id);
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

  auto run_job = [&](const ImportJob& job) {
    for (;;) {
      size_t at;
      {
        std::lock_guard guard(mutex);
        if (failure) return;
        if (stopped()) {
          interrupted = true;
          return;
        }
        if (next >= pending.size()) return;
        at = next++;
      }
      if (auto done = store_one(job, pending[at]); !done) {
        std::lock_guard guard(mutex);
        if (!failure || failure->first > at) failure.emplace(at, std::move(done).error());
        return;
      }
    }
  };

  const size_t jobs =
      std::clamp<size_t>(static_cast<size_t>(std::max(request.jobs, 1)), 1, hooks.jobs.size());
  if (jobs == 1 || pending.size() <= 1) {
    run_job(hooks.jobs.front());
  } else {
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (size_t j = 0; j < jobs; ++j) threads.emplace_back(run_job, std::cref(hooks.jobs[j]));
    for (std::thread& t : threads) t.join();
  }

  // Stopped before every pending memory was stored (read once: a late signal cannot make
  // the run both complete and interrupted).
  const bool cut_short = interrupted || (stopped() && summary.stored_ids.size() < pending.size());
  if (!failure && !cut_short && !forced_run.empty()) {
    if (auto done = hooks.journal->RecordForcedRunDone(forced_run); !done)
      return Wrap("recording the import", std::move(done).error());
  }
  // Every record on the disk before the outcome is told.
  if (hooks.journal != nullptr) {
    if (auto synced = hooks.journal->Finish(); !synced && !failure)
      return Wrap("recording stored memories", std::move(synced).error());
  }

  std::sort(summary.stored_ids.begin(), summary.stored_ids.end());
  summary.stored = static_cast<int64_t>(summary.stored_ids.size());
  if (failure) {
    const claude::PreparedClaudeMemory& memory = summary.prepared[pending[failure->first].index];
    return Fail(Error::Wrap("storing conversation " + memory.conversation_id,
                            std::move(failure->second), StoreFailure{summary.stored, total}));
  }
  if (cut_short) return Fail("import interrupted: " + ContinueHint(summary.stored, total));
  return {};
}

}  // namespace ovl::import
