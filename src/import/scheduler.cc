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

StoreScheduler::StoreScheduler(const ImportRequest& request, const ImportHooks& hooks,
                               int64_t total, ImportSummary& summary)
    : request_(request), hooks_(hooks), total_(total), summary_(summary) {}

bool StoreScheduler::Stopped() const { return hooks_.stop != nullptr && hooks_.stop->Requested(); }

void StoreScheduler::Sleep(std::chrono::milliseconds wait) const {
  if (hooks_.sleep) {
    hooks_.sleep(wait);
  } else if (hooks_.stop != nullptr) {
    hooks_.stop->WaitFor(wait);  // a stop request does not wait for the whole pause
  } else {
    std::this_thread::sleep_for(wait);
  }
}

Status StoreScheduler::RemoveReplaced(const ImportJob& job, const std::string& id) {
  if (!job.remove) return {};
  auto removed = job.remove(id);
  // Gone already (removed by hand, or by a run that died before recording it): done.
  if (!removed) {
    const api::APIError* api_error = removed.error().Find<api::APIError>();
    if (api_error == nullptr || api_error->status != 404) return removed;
  }
  return hooks_.journal->RecordRemoved(id);
}

Status StoreScheduler::RemoveLeftOver() {
  if (hooks_.journal == nullptr || request_.force) return {};
  for (const std::string& id : hooks_.journal->PendingRemovals()) {
    if (auto removed = RemoveReplaced(hooks_.jobs.front(), id); !removed)
      return Wrap("removing replaced memory " + id, std::move(removed).error());
  }
  return {};
}

Status StoreScheduler::BeginForcedRun() {
  if (hooks_.journal == nullptr || !request_.force) return {};
  if (!hooks_.journal->UnfinishedForcedRun().empty()) {
    forced_run_ = hooks_.journal->UnfinishedForcedRun();
    return {};
  }
  forced_run_ = NewRunName();
  if (auto begun = hooks_.journal->RecordForcedRun(forced_run_); !begun)
    return Wrap("recording the import", std::move(begun).error());
  return {};
}

void PrepareStore(const ImportRequest& request, const PreparedMemory& memory, PendingStore& item) {
  item.conversation_id = memory.conversation_id;
  api::StoreRequest& body = item.request;
  body.content.assign(memory.content);
  body.paths = memory.paths;
  body.tags = memory.tags;
  body.source = kSource;
  body.provenance = request.provenance;
  body.importance = request.importance;
  item.body = api::WriteStoreBody(body);
}

Status StoreScheduler::StoreOne(const ImportJob& job, PendingStore& item) {
  // The intent goes to the journal before the request: when the answer is lost (a kill, a
  // crash), the next run sends the same key and a service that honours it stores nothing
  // twice.
  std::string idempotency_key;
  if (hooks_.journal != nullptr) {
    if (item.hash.empty()) item.hash = ContentHash(item.request.content);
    idempotency_key = hooks_.journal->UnansweredIntent(item.key, item.hash);
    if (idempotency_key.empty())
      idempotency_key = IdempotencyKey(item.key, item.hash, item.replaces, forced_run_);
    OVL_TRY(hooks_.journal->RecordIntent(idempotency_key, item.key, item.hash));
  }
  Result<api::Memory> stored = job.store(item.request, item.body, idempotency_key);
  for (int attempt = 1; !stored && attempt < kStoreAttempts && !Stopped(); ++attempt) {
    const auto wait = StoreRetryDelay(stored.error(), attempt);
    if (!wait) break;
    Sleep(*wait);
    if (Stopped()) break;
    stored = job.store(item.request, item.body, idempotency_key);
  }
  if (!stored) return Fail(std::move(stored).error());
  if (hooks_.journal != nullptr) {
    OVL_TRY(
        hooks_.journal->RecordStored(item.key, item.hash, stored->id, item.replaces, forced_run_));
  }
  {
    std::lock_guard guard(mutex_);
    summary_.stored_ids.Add(stored->id);
    if (!item.replaces.empty()) ++summary_.replaced;
    if (hooks_.sink != nullptr)
      hooks_.sink->Storing(static_cast<int64_t>(summary_.stored_ids.size()), total_);
  }
  if (!item.replaces.empty()) {
    if (auto removed = RemoveReplaced(job, item.replaces); !removed)
      return Wrap("removing replaced memory " + item.replaces, std::move(removed).error());
  }
  return {};
}

void StoreScheduler::NoteFailure(const PendingStore& item, Error error) {
  if (!failure_ || failure_->order > item.order)
    failure_.emplace(Failure{item.order, item.conversation_id, std::move(error)});
}

bool StoreScheduler::MayStart() {
  if (failure_) return false;
  if (Stopped()) {
    interrupted_ = true;
    return false;
  }
  return true;
}

Status StoreScheduler::RunOnOneJob(const ProduceStores& produce) {
  return produce([&](PendingStore item) {
    {
      std::lock_guard guard(mutex_);
      if (!MayStart()) return false;
    }
    if (auto done = StoreOne(hooks_.jobs.front(), item); !done) {
      std::lock_guard guard(mutex_);
      NoteFailure(item, std::move(done).error());
      return false;
    }
    return true;
  });
}

void StoreScheduler::RunJob(const ImportJob& job) {
  for (;;) {
    PendingStore item;
    {
      std::unique_lock guard(mutex_);
      changed_.wait(guard, [&] { return !queue_.empty() || produced_all_ || failure_; });
      if (!MayStart() || queue_.empty()) {
        changed_.notify_all();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      // The producer is woken once the queue is half empty, not at every store: a wake-up
      // per store costs the job's thread as much as the producer gains.
      if (queue_.size() == most_waiting_ / 2) changed_.notify_all();
    }
    if (auto done = StoreOne(job, item); !done) {
      std::lock_guard guard(mutex_);
      NoteFailure(item, std::move(done).error());
      changed_.notify_all();
      return;
    }
  }
}

Status StoreScheduler::RunOnJobs(const ProduceStores& produce, size_t jobs) {
  // A few memories per job wait, never the whole export.
  most_waiting_ = std::max<size_t>(2 * jobs, 8);
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  for (size_t j = 0; j < jobs; ++j)
    threads.emplace_back(&StoreScheduler::RunJob, this, std::cref(hooks_.jobs[j]));
  Status produced = produce([&](PendingStore item) {
    std::unique_lock guard(mutex_);
    // A stop request is seen within a moment even while every job is busy.
    while (queue_.size() >= most_waiting_ && !failure_ && !Stopped())
      changed_.wait_for(guard, std::chrono::milliseconds(50));
    if (!MayStart()) return false;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  });
  {
    std::lock_guard guard(mutex_);
    produced_all_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads) t.join();
  // Memories made but never taken by a job (after a failure or a stop) are not stored.
  return produced;
}

Status StoreScheduler::Finish(Status produced) {
  // Stopped before every pending memory was stored (read once: a late signal cannot make
  // the run both complete and interrupted).
  const int64_t stored_count = static_cast<int64_t>(summary_.stored_ids.size());
  const bool cut_short = interrupted_ || (Stopped() && stored_count < total_);
  if (!failure_ && !cut_short && produced && !forced_run_.empty()) {
    if (auto done = hooks_.journal->RecordForcedRunDone(forced_run_); !done)
      return Wrap("recording the import", std::move(done).error());
  }
  // Every record on the disk before the outcome is told.
  if (hooks_.journal != nullptr) {
    if (auto synced = hooks_.journal->Finish(); !synced && !failure_)
      return Wrap("recording stored memories", std::move(synced).error());
  }

  summary_.stored_ids.Sort();
  summary_.stored = stored_count;
  if (failure_) {
    return Fail(Error::Wrap("storing conversation " + failure_->conversation_id,
                            std::move(failure_->error), StoreFailure{summary_.stored, total_}));
  }
  if (cut_short) return Fail("import interrupted: " + ContinueHint(summary_.stored, total_));
  return produced;
}

Status StoreScheduler::Run(const ProduceStores& produce) {
  OVL_TRY(RemoveLeftOver());
  OVL_TRY(BeginForcedRun());
  if (hooks_.sink != nullptr && total_ > 0) hooks_.sink->Storing(0, total_);
  const size_t jobs =
      std::clamp<size_t>(static_cast<size_t>(std::max(request_.jobs, 1)), 1, hooks_.jobs.size());
  // With one job too, the memories are made ready on this thread while the job's thread
  // stores: the stores still go one after the other, in file order.
  Status produced = total_ <= 1 ? RunOnOneJob(produce) : RunOnJobs(produce, jobs);
  return Finish(std::move(produced));
}

}  // namespace ovl::import
