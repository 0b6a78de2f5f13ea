#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "import/events.h"

namespace ovl::platform {
class InterruptEvent;
}

// What an import is asked to do, and what it stores with and reports to.
namespace ovl::import {

class ImportJournal;

// What an import is asked to do.
struct ImportRequest {
  std::string file;       // used as given
  std::string base_path;  // normalised during preparation
  std::vector<std::string> tags;
  int64_t limit = 0;  // 0: all conversations
  bool include_empty = false;
  bool dry_run = false;
  std::optional<double> importance;  // sent only when present
  std::string provenance;            // always sent
  bool force = false;                // store every prepared memory, whatever the journal says
  int jobs = 1;                      // stores sent at once
  // Before storing, ask the service what it holds of the conversations the journal does not
  // account for (see RunImport).
  bool check = true;
  // Keep every prepared memory in the summary (for output that lists them all); without
  // it only the first kPreviewCount are kept.
  bool list_prepared = true;
  // Bytes of prepared memories kept in memory; those past it wait in a temporary file.
  size_t prepared_in_memory = kPreparedMemoryBudget;
};

// Stores one memory and gives it back as the service answered: the request, and `body`, the
// same request written (api::WriteStoreBody), which is what is sent. A non-empty idempotency
// key goes with the request (a service that honours it makes one memory for a repeated key).
using StoreFunc = std::function<Result<api::Memory>(const api::StoreRequest&, std::string_view body,
                                                    std::string_view idempotency_key)>;
// Removes one memory.
using RemoveFunc = std::function<Status(std::string_view id)>;
// Gives each memory the service holds under `path` to `visit` (one request).
using FetchFunc = std::function<Status(std::string_view path, api::MemoryVisitor& visit)>;
// Waits before a store is tried again.
using SleepFunc = std::function<void(std::chrono::milliseconds)>;

// What one job of an import talks to the service with. Nothing in it is shared with another
// job: each has its own client.
struct ImportJob {
  StoreFunc store;
  RemoveFunc remove;  // removes replaced memories; none: they are left
};

// What RunImport stores with and reports to. `jobs` holds one ImportJob per parallel
// job (at least one; job i only ever calls jobs[i], and removals pending from an earlier run
// go through jobs[0] before the jobs start).
struct ImportHooks {
  std::vector<ImportJob> jobs;
  Sink* sink = nullptr;                            // none: nothing is told
  ImportJournal* journal = nullptr;                // none: every prepared memory is stored
  const platform::InterruptEvent* stop = nullptr;  // set: no new store is started
  SleepFunc sleep;  // none: waits for the pause or `stop`, whichever comes first
  FetchFunc fetch;  // none: the service is never asked what it holds
};

}  // namespace ovl::import
