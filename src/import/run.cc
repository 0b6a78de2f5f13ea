#include "import/run.h"

#include <optional>
#include <utility>

#include "api/client.h"
#include "config/config.h"
#include "import/arena.h"
#include "import/journal.h"
#include "import/scheduler.h"
#include "net/http.h"
#include "platform/dynamic_library.h"
#include "platform/interrupt.h"
#include "token/token.h"

namespace ovl::import {

namespace {

// Which prepared memories this run stores. What the journal already holds is not stored
// again; a changed conversation replaces its earlier memory. With --force everything is
// stored and nothing removed, but a --force run that was interrupted is continued, not
// begun again. Counts what is left out in `summary.already_imported`.
std::vector<PendingStore> PlanStores(const ClaudeImportRequest& request,
                                     const ImportJournal* journal, ClaudeImportSummary& summary) {
  const bool continue_forced =
      journal != nullptr && request.force && !journal->UnfinishedForcedRun().empty();
  std::vector<PendingStore> pending;
  pending.reserve(summary.prepared.size());
  for (size_t i = 0; i < summary.prepared.size(); ++i) {
    const claude::PreparedClaudeMemory& memory = summary.prepared[i];
    PendingStore item{i, {}, {}, {}};
    if (journal != nullptr) {
      // The hash only where it is needed now: a key without a uuid, or a conversation the
      // journal knows. The others are hashed when they are recorded.
      if (memory.conversation_id.empty()) item.hash = ContentHash(memory.content);
      item.key = JournalKey(memory.conversation_id, item.hash);
      if (continue_forced) {
        if (item.hash.empty()) item.hash = ContentHash(memory.content);
        if (journal->StoredInForcedRun(item.key, item.hash)) {
          ++summary.already_imported;
          continue;
        }
      } else if (!request.force) {
        if (const JournalEntry* entry = journal->Find(item.key)) {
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
  return pending;
}

}  // namespace

std::string ContinueHint(int64_t stored, int64_t total) {
  return std::to_string(stored) + " of " + std::to_string(total) +
         " memories stored and recorded; run the same command again to continue";
}

Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const StoreFunc& store) {
  ClaudeImportHooks hooks;
  hooks.jobs.push_back({store, nullptr});
  return RunClaudeImport(request, hooks);
}

Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const ClaudeImportHooks& hooks) {
  // Read, decode and prepare: the contents go to an arena that the summary keeps.
  auto content_memory = std::make_shared<ContentArena>();
  json::ReadProgress reading;
  if (hooks.sink != nullptr) {
    reading = [sink = hooks.sink](uint64_t read, uint64_t total) { sink->Reading(read, total); };
  }
  auto prepared =
      claude::PrepareClaudeExport(request.file, request.base_path, request.tags, request.limit,
                                  request.include_empty, content_memory.get(), reading);
  if (!prepared) return Fail(std::move(prepared).error());

  ClaudeImportSummary summary;
  summary.content_memory = std::move(content_memory);
  summary.file = request.file;
  summary.conversations_scanned = prepared->scanned;
  summary.prepared_for_import = static_cast<int64_t>(prepared->prepared.size());
  summary.skipped = prepared->skipped;
  summary.dry_run = request.dry_run;
  summary.prepared = std::move(prepared->prepared);

  // Checked against the journal, then stored and recorded.
  const std::vector<PendingStore> pending = PlanStores(request, hooks.journal, summary);
  if (request.dry_run) {
    for (const PendingStore& item : pending)
      if (!item.replaces.empty()) ++summary.replaced;
    return summary;
  }
  OVL_TRY(StorePending(request, hooks, pending, summary));
  return summary;
}

Status ImportClaudeExport(const ClaudeImportRequest& request, const config::Config& config,
                          api::Client& client, Sink& sink) {
  // The journal's hashes need libcrypto: a missing library is reported here, as an error,
  // rather than ending the run inside the digest.
  if (auto crypto = libraries::OpenCrypto(); !crypto)
    return sink.Finished(Fail(std::move(crypto).error()));
  // The journal of this memory service: read for a dry run, held for a real import.
  const std::filesystem::path journal_path =
      ImportJournal::PathFor(config::ConfigDir(), config.resource_url);
  auto journal =
      request.dry_run ? ImportJournal::Read(journal_path) : ImportJournal::Open(journal_path);
  if (!journal) return sink.Finished(Fail(std::move(journal).error()));

  ClaudeImportHooks hooks;
  hooks.journal = &*journal;
  hooks.sink = &sink;
  // Each job has a client of its own (its own connection, buffers and token holder), used
  // by that job alone; the first is the run's. They share the token file the way parallel
  // runs do.
  auto job_for = [](api::Client* job_client) {
    return ImportJob{[job_client](const api::StoreRequest& body, std::string_view key) {
                       return job_client->Store(body, key);
                     },
                     [job_client](std::string_view id) { return job_client->Remove(id); }};
  };
  hooks.jobs.push_back(job_for(&client));
  std::vector<std::unique_ptr<token::Manager>> job_tokens;
  std::vector<std::unique_ptr<api::Client>> job_clients;
  // The jobs share TLS sessions and resolved names: one full handshake per server, the
  // other jobs' connections resume it.
  const auto session = std::make_shared<http::SharedSession>();
  if (request.jobs > 1 && !request.dry_run) client.ShareSession(session);
  for (int j = 1; j < request.jobs && !request.dry_run; ++j) {
    job_tokens.push_back(std::make_unique<token::Manager>(config));
    job_clients.push_back(api::NewClient(config, *job_tokens.back()));
    job_clients.back()->ShareSession(session);
    hooks.jobs.push_back(job_for(job_clients.back().get()));
  }

  // While a real import runs, Ctrl-C only stops new stores from starting.
  std::optional<platform::InterruptEvent> interrupt;
  if (!request.dry_run) {
    interrupt.emplace();
    hooks.stop = &*interrupt;
  }
  return sink.Finished(RunClaudeImport(request, hooks));
}

}  // namespace ovl::import
