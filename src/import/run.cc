#include "import/run.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/client.h"
#include "config/config.h"
#include "import/journal.h"
#include "import/scheduler.h"
#include "net/http.h"
#include "platform/dynamic_library.h"
#include "platform/interrupt.h"
#include "token/token.h"

namespace ovl::import {

namespace {

// Attached to the error with which the stores end the visit of the prepared memories early.
struct EnoughRead {};

// One reading of the export: how far it came, and what it counted.
struct Pass {
  int64_t next = 0;  // the place of the first conversation not yet seen
  int64_t scanned = 0;
  int64_t prepared = 0;
};

// Reads the whole export once, so that a fault anywhere in it is found, calling `take` with
// each conversation within the limit that is prepared (not skipped) and its place among
// those; a failure of `take` ends the reading with its error.
Status ReadPass(const ImportRequest& request, const ExportReader& reader, Pass& pass,
                const std::function<Status(int64_t place, const Conversation&)>& take,
                const json::ReadProgress& reading) {
  return reader.Read(
      request.file,
      [&](int64_t index, const Conversation& conversation) -> Status {
        // A conversations file read again whole after it could not be streamed: what was
        // seen of it is not taken twice.
        if (index < pass.next) return {};
        pass.next = index + 1;
        // Conversations past the limit are decoded (the file must still be valid) but
        // neither prepared nor counted.
        if (request.limit > 0 && index >= request.limit) return {};
        ++pass.scanned;
        if (conversation.Skipped(request.include_empty)) return {};
        const int64_t place = pass.prepared++;
        return take(place, conversation);
      },
      reading);
}

// Called only for conversations that are not skipped, which always give a memory.
PreparedMemory Prepare(const ImportRequest& request, const Conversation& conversation) {
  return conversation.Prepare(PrepareOptions{.base_path = request.base_path,
                                             .tags = &request.tags,
                                             .include_empty = request.include_empty});
}

// The journal key of `conversation`: the format's prefix, and its id or else `hash`.
std::string KeyOf(const ExportReader& reader, const Conversation& conversation,
                  std::string_view hash) {
  std::string key(reader.JournalPrefix());
  key.append(JournalKey(conversation.Id(), hash));
  return key;
}

// What the first reading of the export finds: the counts, the first memories, and which
// prepared memories this run stores (by their place among the prepared ones), decided
// against the journal as it was before the run.
struct ExportPlan {
  Pass pass;
  int64_t skipped = 0;
  int64_t already_imported = 0;
  int64_t replaced = 0;  // of those to store
  int64_t to_store = 0;
  std::vector<bool> store;                                // by place
  std::vector<std::pair<int64_t, std::string>> replaces;  // (place, id), ascending
  // The conversations to store that the journal has no record of (outside --force), in
  // place order: the id as read, and for one without an id the hash of its content.
  struct Unknown {
    int64_t place = 0;
    std::string id;
    std::string hash;
  };
  std::vector<Unknown> unknown;
  std::vector<PreparedMemory> first_prepared;
  // All of them, when the request keeps them or they are to be stored.
  PreparedList prepared;
};

// Reads the whole export, checks it and decides what to store. What the journal already
// holds is not stored again; a changed conversation replaces its earlier memory. With
// --force everything is stored and nothing removed, but a --force run that was interrupted
// is continued, not begun again. A memory is prepared here only when it is shown or its
// hash is needed.
Result<ExportPlan> PlanImport(const ImportRequest& request, const ExportReader& reader,
                              const ImportJournal* journal, const json::ReadProgress& reading) {
  const bool continue_forced =
      journal != nullptr && request.force && !journal->UnfinishedForcedRun().empty();
  ExportPlan plan;
  plan.prepared = PreparedList(request.prepared_in_memory);
  OVL_TRY(ReadPass(
      request, reader, plan.pass,
      [&](int64_t place, const Conversation& conversation) -> Status {
        std::optional<PreparedMemory> memory;
        auto prepared = [&]() -> const PreparedMemory& {
          if (!memory) memory = Prepare(request, conversation);
          return *memory;
        };
        if (plan.first_prepared.size() < kPreviewCount) plan.first_prepared.push_back(prepared());
        if (request.list_prepared || !request.dry_run) {
          if (auto kept = plan.prepared.Add(prepared()); !kept) return kept;
        }
        bool store = true;
        std::string replaces;
        if (journal != nullptr) {
          // The hash only where it is needed now: a key without a uuid, or a conversation
          // the journal knows. The others are hashed when they are stored.
          std::string hash;
          if (conversation.Id().empty()) hash = ContentHash(prepared().content);
          const std::string key = KeyOf(reader, conversation, hash);
          if (continue_forced) {
            if (hash.empty()) hash = ContentHash(prepared().content);
            store = !journal->StoredInForcedRun(key, hash);
          } else if (!request.force) {
            if (const JournalEntry* entry = journal->Find(key)) {
              if (hash.empty()) hash = ContentHash(prepared().content);
              if (entry->hash == hash) {
                store = false;
              } else {
                replaces = entry->id;
              }
            } else {
              plan.unknown.push_back({place, std::string(conversation.Id()), hash});
            }
          }
        }
        plan.store.push_back(store);
        if (!store) {
          ++plan.already_imported;
        } else {
          ++plan.to_store;
          if (!replaces.empty()) {
            ++plan.replaced;
            plan.replaces.emplace_back(place, std::move(replaces));
          }
        }
        return {};
      },
      reading));
  plan.skipped = plan.pass.scanned - plan.pass.prepared;
  return plan;
}

// What the service holds of one conversation of the export: its memories there.
struct Held {
  std::string hash;  // of the memory's content
  std::string id;
};

// Collects, from the memories the service holds under the conversations path, those that
// carry the format's tag and name a conversation this run looks for, keeping of each only
// its id and the hash of its content.
class HeldCollector : public api::MemoryVisitor {
 public:
  HeldCollector(const ExportReader& reader, const std::vector<ExportPlan::Unknown>& unknown)
      : reader_(reader) {
    for (const ExportPlan::Unknown& conversation : unknown) {
      if (conversation.id.empty()) {
        look_for_unnamed_ = true;
      } else {
        wanted_.try_emplace(conversation.id, std::vector<Held>());
      }
    }
  }

  void Begin(bool) override {}
  void End(bool) override {}
  void Visit(const api::Memory& memory) override {
    if (!memory.tags || std::ranges::find(*memory.tags, reader_.FormatTag()) == memory.tags->end())
      return;
    const std::optional<std::string_view> named = reader_.ConversationIdIn(memory.content);
    if (!named) return;
    if (named->empty()) {
      // A conversation without an id is known by its content alone.
      if (look_for_unnamed_) unnamed_.try_emplace(ContentHash(memory.content), memory.id);
      return;
    }
    auto it = wanted_.find(*named);
    if (it == wanted_.end()) return;  // not a conversation of this export: left alone
    it->second.push_back(Held{ContentHash(memory.content), memory.id});
  }

  // The memories held for conversation `id`, in the answer's order (none: nullptr).
  const std::vector<Held>* For(std::string_view id) const {
    auto it = wanted_.find(id);
    return it == wanted_.end() || it->second.empty() ? nullptr : &it->second;
  }
  // The id of the memory without a conversation id whose content has `hash`, or empty.
  std::string_view Unnamed(std::string_view hash) const {
    auto it = unnamed_.find(hash);
    return it == unnamed_.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  const ExportReader& reader_;
  std::map<std::string, std::vector<Held>, std::less<>> wanted_;
  bool look_for_unnamed_ = false;
  std::map<std::string, std::string, std::less<>> unnamed_;  // hash -> memory id
};

// When the journal has no record of some conversations to store (a new journal, or records
// lost or unreadable), asks the service once what it holds under the conversations path, so
// that an import from another configuration, or after the journal was damaged, does not store
// again what is there: a memory there carrying the format's tag that names such a conversation
// counts as already imported when its content is the same (and is recorded in the journal),
// else as the earlier version, which the new one replaces (stored, then removed) as a
// journal-known replacement is. Memories no conversation of the export names are left alone.
Status CheckService(const ImportRequest& request, const ExportReader& reader,
                    const ImportHooks& hooks, ExportPlan& plan) {
  if (!request.check || request.force || hooks.journal == nullptr || !hooks.fetch ||
      plan.unknown.empty())
    return {};
  if (hooks.sink != nullptr) hooks.sink->Checking(hooks.journal->UnreadableLines());
  const std::string path = reader.ConversationsPath(request.base_path);
  HeldCollector held(reader, plan.unknown);
  if (auto fetched = hooks.fetch(path, held); !fetched) {
    return Fail(Error::Wrap("checking the memories already under " + path,
                            std::move(fetched).error(), CheckFailure{}));
  }

  // The hashes of the conversations the service holds something of, from the kept memories.
  std::map<int64_t, std::string> hashes;  // by place
  for (const ExportPlan::Unknown& unknown : plan.unknown) {
    if (!unknown.id.empty() && held.For(unknown.id) != nullptr) hashes.emplace(unknown.place, "");
  }
  if (!hashes.empty()) {
    int64_t place = 0;
    OVL_TRY(plan.prepared.Visit([&](const PreparedMemory& memory) -> Status {
      if (auto it = hashes.find(place++); it != hashes.end())
        it->second = ContentHash(memory.content);
      return {};
    }));
  }

  std::vector<std::pair<int64_t, std::string>> replaces;
  for (const ExportPlan::Unknown& unknown : plan.unknown) {
    std::string hash = unknown.hash;
    std::string_view found;  // the memory holding the same content
    std::string_view earlier;
    if (unknown.id.empty()) {
      found = held.Unnamed(hash);
    } else if (const std::vector<Held>* memories = held.For(unknown.id)) {
      hash = hashes[unknown.place];
      for (const Held& memory : *memories) {
        if (memory.hash == hash) {
          found = memory.id;
          break;
        }
      }
      if (found.empty()) earlier = memories->front().id;
    }
    if (!found.empty()) {
      std::string key(reader.JournalPrefix());
      key.append(JournalKey(unknown.id, hash));
      OVL_TRY(hooks.journal->RecordStored(key, hash, found, {}));
      plan.store[static_cast<size_t>(unknown.place)] = false;
      --plan.to_store;
      ++plan.already_imported;
    } else if (!earlier.empty()) {
      ++plan.replaced;
      replaces.emplace_back(unknown.place, std::string(earlier));
    }
  }
  if (!replaces.empty()) {
    plan.replaces.insert(plan.replaces.end(), std::make_move_iterator(replaces.begin()),
                         std::make_move_iterator(replaces.end()));
    std::ranges::sort(plan.replaces, {}, &std::pair<int64_t, std::string>::first);
  }
  return {};
}

// Stores what the plan says, taking the memories from the list the first reading kept (in
// memory, or read back from its temporary file) rather than reading the export again: the
// store phase neither decodes nor prepares, and what is stored is what was checked.
Status StorePlanned(const ImportRequest& request, const ExportReader& reader,
                    const ImportHooks& hooks, const ExportPlan& plan, ImportSummary& summary) {
  ProduceStores produce = [&](const PutStore& put) -> Status {
    int64_t place = 0;
    int64_t order = 0;
    size_t next_replaced = 0;
    bool ended = false;  // the stores want no more
    const bool tell = hooks.sink != nullptr && request.list_prepared;
    Status seen = plan.prepared.Visit([&](const PreparedMemory& memory) -> Status {
      if (tell) hooks.sink->Made(memory);
      const size_t at = static_cast<size_t>(place++);
      if (at >= plan.store.size() || !plan.store[at]) return {};
      PendingStore item;
      item.order = order++;
      PrepareStore(request, memory, item);
      if (hooks.journal != nullptr) {
        // The hash goes into the journal and the idempotency key: made here, while the jobs
        // wait for the service, rather than by a job between two stores. The prepared
        // memory's id is the conversation's, as the journal knows it.
        item.hash = ContentHash(memory.content);
        item.key = std::string(reader.JournalPrefix());
        item.key.append(JournalKey(memory.conversation_id, item.hash));
        while (next_replaced < plan.replaces.size() &&
               plan.replaces[next_replaced].first < static_cast<int64_t>(at))
          ++next_replaced;
        if (next_replaced < plan.replaces.size() &&
            plan.replaces[next_replaced].first == static_cast<int64_t>(at))
          item.replaces = plan.replaces[next_replaced].second;
      }
      if (!put(std::move(item))) {
        ended = true;
        return Fail(Error("stores ended", EnoughRead{}));
      }
      return {};
    });
    if (ended) return {};
    return seen;
  };
  return StoreScheduler(request, hooks, plan.to_store, summary).Run(produce);
}

}  // namespace

Result<ImportSummary> RunImport(const ImportRequest& request, const ExportReader& reader,
                                const StoreFunc& store) {
  ImportHooks hooks;
  hooks.jobs.push_back({store, nullptr});
  return RunImport(request, reader, hooks);
}

Result<ImportSummary> RunImport(const ImportRequest& request, const ExportReader& reader,
                                const ImportHooks& hooks) {
  // The one reading checks the whole export, counts and decides what to store; of it are
  // kept the counts, the decisions (a bit per memory) and the memories made (past a budget
  // in a temporary file), from which the stores and the output take them.
  json::ReadProgress reading;
  if (hooks.sink != nullptr) {
    reading = [sink = hooks.sink](uint64_t read, uint64_t total) { sink->Reading(read, total); };
  }
  auto plan = PlanImport(request, reader, hooks.journal, reading);
  if (!plan) return Fail(std::move(plan).error());

  if (!request.dry_run) OVL_TRY(CheckService(request, reader, hooks, *plan));

  ImportSummary summary;
  summary.file = request.file;
  summary.conversations_scanned = plan->pass.scanned;
  summary.prepared_for_import = plan->pass.prepared;
  summary.skipped = plan->skipped;
  summary.dry_run = request.dry_run;
  summary.already_imported = plan->already_imported;
  summary.first_prepared = std::move(plan->first_prepared);

  if (request.dry_run) {
    summary.replaced = plan->replaced;
  } else {
    OVL_TRY(StorePlanned(request, reader, hooks, *plan, summary));
  }
  if (request.list_prepared) summary.prepared = std::move(plan->prepared);
  return summary;
}

Status ImportExport(const ImportRequest& request, const ExportReader& reader,
                    const config::Config& config, api::Client& client, Sink& sink) {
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

  ImportHooks hooks;
  hooks.journal = &*journal;
  hooks.sink = &sink;
  // Without a token nothing can be asked nor stored: the first store says so, as it would
  // with no check.
  if (client.LoggedIn()) {
    hooks.fetch = [&client](std::string_view path, api::MemoryVisitor& visit) {
      return client.FetchEach(path, visit);
    };
  }
  // Each job has a client of its own (its own connection, buffers and token holder), used
  // by that job alone; the first is the run's. They share the token file the way parallel
  // runs do.
  auto job_for = [](api::Client* job_client) {
    return ImportJob{
        [job_client](const api::StoreRequest&, std::string_view body, std::string_view key) {
          // Of the stored memory only the id is used.
          return job_client->StoreWritten(body, key, api::Client::Keep::kId);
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
  // libcurl is loaded while the export is read, on a thread of its own, rather than by the
  // first request after the reading.
  std::optional<std::jthread> preload;
  if (!request.dry_run && client.LoggedIn()) {
    preload.emplace([] {
      try {
        http::Preload();
      } catch (...) {
        // Out of memory: the first request loads it, and says so.
      }
    });
  }
  auto outcome = RunImport(request, reader, hooks);
  // Every record of the run is on the disk: a journal that is now mostly superseded lines
  // is rewritten while its lock is still held. The outcome stands either way: the journal
  // is whole, old or new.
  if (!request.dry_run) (void)journal->CompactIfMostlySuperseded();
  return sink.Finished(std::move(outcome));
}

}  // namespace ovl::import
