#include "cli/import_claude.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "auth/pkce.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/import_journal.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "config/config.h"
#include "net/http.h"
#include "platform/dynamic_library.h"
#include "platform/memory.h"

namespace ovl::cli {

namespace {

constexpr std::string_view kFileRequired = "--file is required";
constexpr std::string_view kLimitNegative = "--limit must be zero or greater";
constexpr std::string_view kJobsRange = "--jobs must be between 1 and 64";
constexpr int kMostJobs = 64;
constexpr std::string_view kDefaultProvenance = "claude-export";
constexpr std::string_view kSource = "ovl";
constexpr std::string_view kDryRunLine = "Dry run only. No memories were stored.\n";
constexpr std::string_view kProgressLabel = "Storing memories";
constexpr std::string_view kReadingLabel = "Reading export";
constexpr size_t kHumanPreviewCount = 5;

// The memory for the contents of one import: blocks of fixed size handed out in order and
// freed together when the summary goes. The contents of a large export add up to about half
// its size, all of it fresh memory, and faulting it in (the kernel zeroing every page)
// costs as much as the parsing on machines where page faults are slow (virtual machines).
// Once an import needs more than one block, a thread of its own allocates and touches the
// next blocks before they are needed, so that work runs beside the parsing instead of in
// it; at most kAhead blocks wait ready.
class ContentMemory : public std::pmr::memory_resource {
 public:
  ContentMemory() = default;
  ContentMemory(const ContentMemory&) = delete;
  ContentMemory& operator=(const ContentMemory&) = delete;
  ~ContentMemory() override {
    if (faulter_.joinable()) {
      {
        std::lock_guard guard(mutex_);
        stopping_ = true;
      }
      wanted_.notify_all();
      faulter_.join();
    }
    for (void* block : ready_) ::operator delete(block, std::align_val_t(kAlign));
    for (const auto& [block, size] : blocks_)
      ::operator delete(block, size, std::align_val_t(kAlign));
  }

 private:
  static constexpr size_t kBlock = size_t{8} << 20;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kAhead = 2;

  static void* NewBlock(size_t size) {
    void* block = ::operator new(size, std::align_val_t(kAlign));
    memory::AdviseHugePages(block, size);
    return block;
  }

  // Runs on the faulting thread: keeps kAhead blocks allocated and touched.
  void FaultAhead() {
    std::unique_lock guard(mutex_);
    for (;;) {
      wanted_.wait(guard, [&] { return stopping_ || ready_.size() < kAhead; });
      if (stopping_) return;
      guard.unlock();
      volatile char* block = nullptr;
      try {
        block = static_cast<volatile char*>(NewBlock(kBlock));
      } catch (const std::bad_alloc&) {
        guard.lock();
        gave_up_ = true;  // the blocks are then allocated where they are needed
        ready_cv_.notify_all();
        return;
      }
      for (size_t at = 0; at < kBlock; at += 4096) block[at] = 0;
      guard.lock();
      ready_.push_back(const_cast<char*>(block));
      ready_cv_.notify_all();
    }
  }

  // A fresh block of kBlock bytes: one faulted ahead when there is one (waiting for the
  // one being faulted rather than faulting a second block here).
  void* NextBlock() {
    if (!faulter_.joinable()) {
      // The second block: from now on the next ones are faulted ahead.
      faulter_ = std::thread([this] { FaultAhead(); });
      return NewBlock(kBlock);
    }
    std::unique_lock guard(mutex_);
    ready_cv_.wait(guard, [&] { return !ready_.empty() || gave_up_; });
    if (ready_.empty()) {
      guard.unlock();
      return NewBlock(kBlock);
    }
    void* block = ready_.front();
    ready_.pop_front();
    wanted_.notify_all();
    return block;
  }

  static uintptr_t AlignUp(const char* p, size_t alignment) {
    return (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(uintptr_t{alignment} - 1);
  }

  void* do_allocate(size_t bytes, size_t alignment) override {
    uintptr_t at = AlignUp(next_, alignment);
    if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
      // A content larger than a block gets a block of its own; the current one goes on.
      if (bytes + alignment > kBlock) {
        void* own = ::operator new(bytes, std::align_val_t(kAlign));
        blocks_.emplace_back(own, bytes);
        return own;
      }
      char* block = static_cast<char*>(blocks_.empty() ? NewBlock(kBlock) : NextBlock());
      blocks_.emplace_back(block, kBlock);
      next_ = block;
      end_ = block + kBlock;
      at = AlignUp(next_, alignment);
    }
    next_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }
  void do_deallocate(void*, size_t, size_t) override {}  // all of it goes with the resource
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  char* next_ = nullptr;
  char* end_ = nullptr;
  std::vector<std::pair<void*, size_t>> blocks_;  // every block handed out, with its size

  std::mutex mutex_;  // guards what the faulting thread shares
  std::condition_variable wanted_;
  std::condition_variable ready_cv_;
  std::deque<void*> ready_;
  bool stopping_ = false;
  bool gave_up_ = false;
  std::thread faulter_;
};

// While it lives, SIGINT, SIGTERM and SIGHUP only ask the import to stop starting new
// stores; a second signal of the same kind acts as usual (ends the process).
class StopSignals {
 public:
  static inline std::atomic<bool> requested{false};

  StopSignals() {
    requested.store(false);
    struct sigaction action {};
    action.sa_handler = [](int) { requested.store(true); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // no SA_RESTART: a waiting call returns early
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &old_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
};

void WritePrepared(json::Writer& w, const claude::PreparedClaudeMemory& memory) {
  w.BeginObject();
  w.Member("conversation_id", memory.conversation_id);
  w.Member("title", memory.title);
  w.Member("content", memory.content);
  w.Key("paths");
  w.StringArray(memory.paths);
  w.Key("tags");
  w.StringArray(memory.tags);
  w.Member("message_count", memory.message_count);
  w.EndObject();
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

namespace {

// One memory to store: its place in the prepared list, its journal key and hash, and the
// memory of an earlier import it replaces (empty: none).
struct PendingStore {
  size_t index = 0;
  std::string key;
  std::string hash;  // empty until needed
  std::string replaces;
};

// A name for a --force run, unique enough to tell two runs apart in one journal.
std::string NewRunName() {
  auto state = auth::GenerateState();
  if (state) return *state;
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

std::string ContinueHint(int64_t stored, int64_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) +
         " memories stored and recorded; run the same command again to continue";
}

}  // namespace

Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress) {
  ClaudeImportHooks hooks;
  hooks.jobs.push_back({store, nullptr});
  hooks.progress = progress;
  return RunClaudeImport(request, hooks);
}

Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const ClaudeImportHooks& hooks) {
  auto content_memory = std::make_shared<ContentMemory>();
  auto prepared =
      claude::PrepareClaudeExport(request.file, request.base_path, request.tags, request.limit,
                                  request.include_empty, content_memory.get(), hooks.reading);
  if (!prepared) return Fail(std::move(prepared).error());

  ClaudeImportSummary summary;
  summary.content_memory = std::move(content_memory);
  summary.file = request.file;
  summary.conversations_scanned = prepared->scanned;
  summary.prepared_for_import = static_cast<int64_t>(prepared->prepared.size());
  summary.skipped = prepared->skipped;
  summary.dry_run = request.dry_run;
  summary.prepared = std::move(prepared->prepared);

  // What the journal already holds is not stored again; a changed conversation replaces
  // its earlier memory. With --force everything is stored and nothing removed, but a --force
  // run that was interrupted is continued, not begun again.
  const bool continue_forced =
      hooks.journal != nullptr && request.force && !hooks.journal->UnfinishedForcedRun().empty();
  std::vector<PendingStore> pending;
  pending.reserve(summary.prepared.size());
  for (size_t i = 0; i < summary.prepared.size(); ++i) {
    const claude::PreparedClaudeMemory& memory = summary.prepared[i];
    PendingStore item{i, {}, {}, {}};
    if (hooks.journal != nullptr) {
      // The hash only where it is needed now: a key without a uuid, or a conversation the
      // journal knows. The others are hashed when they are recorded.
      if (memory.conversation_id.empty()) item.hash = ContentHash(memory.content);
      item.key = JournalKey(memory.conversation_id, item.hash);
      if (continue_forced) {
        if (item.hash.empty()) item.hash = ContentHash(memory.content);
        if (hooks.journal->StoredInForcedRun(item.key, item.hash)) {
          ++summary.already_imported;
          continue;
        }
      } else if (!request.force) {
        if (const JournalEntry* entry = hooks.journal->Find(item.key)) {
          if (item.hash.empty()) item.hash = ContentHash(memory.content);
          if (entry->hash == item.hash) {
            ++summary.already_imported;
            continue;
          }
          item.replaces = entry->id;
        }
      }
    }
    pending.push_back(std::move(item));
  }
  if (request.dry_run) {
    for (const PendingStore& item : pending)
      if (!item.replaces.empty()) ++summary.replaced;
    return summary;
  }

  auto stopped = [&] { return hooks.stop != nullptr && hooks.stop->load(); };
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
    if (continue_forced) {
      forced_run = hooks.journal->UnfinishedForcedRun();
    } else {
      forced_run = NewRunName();
      if (auto begun = hooks.journal->RecordForcedRun(forced_run); !begun)
        return Wrap("recording the import", std::move(begun).error());
    }
  }

  const auto total = static_cast<int64_t>(pending.size());
  summary.stored_ids.reserve(pending.size());
  if (hooks.progress && total > 0) hooks.progress(0, total);

  std::mutex mutex;  // guards everything below that the jobs share
  size_t next = 0;
  std::optional<std::pair<size_t, Error>> failure;  // the first failed store, by file order
  bool interrupted = false;

  auto sleep = [&](std::chrono::milliseconds wait) {
    if (hooks.sleep) {
      hooks.sleep(wait);
      return;
    }
    // In short steps, so that a stop request does not wait for the whole pause.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(100), wait));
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
      if (hooks.progress) hooks.progress(static_cast<int64_t>(summary.stored_ids.size()), total);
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
  if (hooks.outcome != nullptr) *hooks.outcome = {summary.stored, total};
  if (failure) {
    const claude::PreparedClaudeMemory& memory = summary.prepared[pending[failure->first].index];
    return Wrap("storing conversation " + memory.conversation_id, std::move(failure->second));
  }
  if (cut_short) return Fail("import interrupted: " + ContinueHint(summary.stored, total));
  return summary;
}

void WriteClaudeImportSummary(json::Writer& w, const ClaudeImportSummary& summary) {
  w.BeginObject();
  w.Member("success", summary.success);
  w.Member("file", summary.file);
  w.Member("conversations_scanned", summary.conversations_scanned);
  w.Member("prepared_for_import", summary.prepared_for_import);
  w.Member("skipped", summary.skipped);
  w.Member("dry_run", summary.dry_run);
  w.Member("stored", summary.stored);
  if (summary.already_imported != 0) w.Member("already_imported", summary.already_imported);
  if (summary.replaced != 0) w.Member("replaced", summary.replaced);
  if (!summary.stored_ids.empty()) {
    w.Key("stored_ids");
    w.StringArray(summary.stored_ids);
  }
  if (!summary.prepared.empty()) {
    w.Key("prepared");
    w.BeginArray();
    for (const claude::PreparedClaudeMemory& memory : summary.prepared) WritePrepared(w, memory);
    w.EndArray();
  }
  w.EndObject();
}

void PrintClaudeImportHuman(std::ostream& out, const ClaudeImportSummary& summary) {
  std::string text;
  text.append("File: ").append(summary.file).append("\n");
  text.append("Conversations scanned: ")
      .append(std::to_string(summary.conversations_scanned))
      .append("\n");
  text.append("Prepared for import: ")
      .append(std::to_string(summary.prepared_for_import))
      .append("\n");
  text.append("Skipped: ").append(std::to_string(summary.skipped)).append("\n");
  if (summary.already_imported != 0) {
    text.append("Already imported: ").append(std::to_string(summary.already_imported)).append("\n");
  }
  if (summary.replaced != 0) {
    text.append("Replaced: ").append(std::to_string(summary.replaced)).append("\n");
  }
  if (!summary.dry_run) {
    text.append("Stored: ").append(std::to_string(summary.stored)).append("\n");
    if (!summary.stored_ids.empty()) {
      // The ids come from the service: control characters in them are shown, not run.
      text.append("Stored memory IDs: ")
          .append(text::EscapeControls(text::Join(summary.stored_ids, ", ")))
          .append("\n");
    }
  } else {
    text.append(kDryRunLine);
    const size_t shown = std::min(summary.prepared.size(), kHumanPreviewCount);
    for (size_t i = 0; i < shown; ++i) {
      const claude::PreparedClaudeMemory& memory = summary.prepared[i];
      text.append("\n- ").append(memory.title).append("\n");
      text.append("  conversation: ").append(memory.conversation_id).append("\n");
      text.append("  messages: ").append(std::to_string(memory.message_count)).append("\n");
      text.append("  paths: ").append(text::Join(memory.paths, ", ")).append("\n");
      text.append("  tags: ").append(text::Join(memory.tags, ", ")).append("\n");
    }
    if (summary.prepared.size() > kHumanPreviewCount) {
      text.append("\n...and ")
          .append(std::to_string(summary.prepared.size() - kHumanPreviewCount))
          .append(" more\n");
    }
  }
  out << text;
  out.flush();
}

Status RunClaudeImportCommand(Context& ctx, const ClaudeImportOptions& options) {
  if (text::IsBlank(options.file)) return Fail(std::string(kFileRequired));
  if (options.limit < 0) return Fail(std::string(kLimitNegative));
  if (options.jobs < 1 || options.jobs > kMostJobs) return Fail(std::string(kJobsRange));

  ClaudeImportRequest request;
  request.file = options.file;
  request.base_path = options.path;
  request.tags = options.tags;
  request.limit = options.limit;
  request.include_empty = options.include_empty;
  request.dry_run = options.dry_run;
  request.importance = options.importance;
  request.provenance = options.provenance ? *options.provenance : std::string(kDefaultProvenance);

  request.force = options.force;
  request.jobs = options.jobs;

  // The journal's hashes need libcrypto: a missing library is reported here, as an error,
  // rather than ending the run inside the digest.
  OVL_TRY(libraries::OpenCrypto());
  // The journal of this memory service: read for a dry run, held for a real import.
  const std::filesystem::path journal_path =
      ImportJournal::PathFor(config::ConfigDir(), ctx.config->resource_url);
  auto journal =
      request.dry_run ? ImportJournal::Read(journal_path) : ImportJournal::Open(journal_path);
  if (!journal) return Fail(std::move(journal).error());

  ClaudeImportHooks hooks;
  hooks.journal = &*journal;
  // Each job has a client of its own (its own connection, buffers and token holder), used
  // by that job alone; the first is the run's. They share the token file the way parallel
  // runs do.
  auto job_for = [](api::Client* client) {
    return ImportJob{[client](const api::StoreRequest& body, std::string_view key) {
                       return client->Store(body, key);
                     },
                     [client](std::string_view id) { return client->Remove(id); }};
  };
  hooks.jobs.push_back(job_for(ctx.client.get()));
  std::vector<std::unique_ptr<token::Manager>> job_tokens;
  std::vector<std::unique_ptr<api::Client>> job_clients;
  // The jobs share TLS sessions and resolved names: one full handshake per server, the
  // other jobs' connections resume it.
  const auto session = std::make_shared<http::SharedSession>();
  if (request.jobs > 1 && !request.dry_run) ctx.client->ShareSession(session);
  for (int j = 1; j < request.jobs && !request.dry_run; ++j) {
    job_tokens.push_back(std::make_unique<token::Manager>(*ctx.config));
    job_clients.push_back(api::NewClient(*ctx.config, *job_tokens.back()));
    job_clients.back()->ShareSession(session);
    hooks.jobs.push_back(job_for(job_clients.back().get()));
  }

  // Reading the export, then storing: one progress line each, the first wiped before the
  // second begins.
  std::optional<Progress> reading;
  hooks.reading = [&](uint64_t read, uint64_t total) {
    if (!reading) {
      reading.emplace(ctx.err, kReadingLabel, static_cast<int64_t>(total), 2,
                      Progress::Unit::kBytes);
    }
    reading->Update(static_cast<int64_t>(read));
  };
  std::optional<Progress> progress;
  hooks.progress = [&](int64_t stored, int64_t total) {
    if (reading) reading->Finish();
    if (!progress) progress.emplace(ctx.err, kProgressLabel, total);
    progress->Update(stored);
  };
  std::optional<StopSignals> signals;
  if (!request.dry_run) {
    signals.emplace();
    hooks.stop = &StopSignals::requested;
  }
  ImportOutcome outcome;
  hooks.outcome = &outcome;
  auto summary = RunClaudeImport(request, hooks);
  // The progress lines are wiped before anything else is written.
  if (reading) reading->Finish();
  if (progress) progress->Finish();
  if (!summary) {
    // What a failed store leaves behind is recorded; say so beside the error itself.
    if (outcome.stored > 0 && outcome.stored < outcome.total &&
        summary.error().message().starts_with("storing conversation ")) {
      ctx.err << ContinueHint(outcome.stored, outcome.total) << ".\n";
      ctx.err.flush();
    }
    return Fail(std::move(summary).error());
  }

  if (ctx.human) {
    PrintClaudeImportHuman(ctx.out, *summary);
    return {};
  }
  return OutputJSON(ctx.out, [&](json::Writer& w) { WriteClaudeImportSummary(w, *summary); });
}

}  // namespace ovl::cli
