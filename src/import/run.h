#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "import/events.h"
#include "import/request.h"

namespace ovl::api {
class Client;
}
namespace ovl::config {
struct Config;
}

// The import of a chat export, whatever its format: prepares it and stores one memory per
// conversation, keeping a journal per memory service so that running it again stores only
// what is new or changed. The way of a conversation goes one way: the export is read and
// decoded by the format's reader, each conversation prepared, checked against the journal,
// stored, recorded, and reported through a Sink.
namespace ovl::import {

// Prepares the export and, unless it is a dry run, stores each prepared memory that the journal
// does not hold unchanged, up to `request.jobs` at a time (in file order, one at a time, with
// one job, while the next ones are made ready on another thread). The export is read once,
// whole, to check it, count and decide (so a fault anywhere in it stores nothing); the memories
// it makes are kept as they are made (past a budget in a temporary file, so memory does not grow
// with the export), and the stores and the summary take them from there. With a journal, each
// store carries an idempotency key recorded in the journal before the request goes out, and each
// stored memory is recorded as soon as it is stored; the memory of an earlier import that a
// changed conversation replaces is removed after the new one is stored. A --force run that was
// interrupted is continued by the next --force run: what it stored is not stored a third time. A
// store refused with 429 or 503 is tried again (up to kStoreAttempts in all) after the answer's
// Retry-After or a growing pause; no other failure is tried again. Failure: the export's
// "reading ..."/"parsing ..." error (nothing is stored), "storing conversation <uuid>: <cause>"
// with StoreFailure attached at the first failed store (no new store starts; the ones before it
// stay stored and recorded), "removing replaced memory <id>: <cause>", or, when `stop` was set,
// "import interrupted: <n> of <m> memories stored and recorded; run the same command again to
// continue", or an error reading the kept memories back from their temporary file. Conversations
// are read with `reader`; the journal knows them by its prefix and their id.
//
// Before a real import (not --force) stores anything, when the journal has no record of some
// conversation to store and `hooks.fetch` is given (and `request.check`), the service is asked
// once what it holds under the format's conversations path: a memory there with the format's
// tag naming such a conversation counts as already imported when its content is the same (and
// is recorded in the journal), else the new memory replaces it as a journal-known replacement
// does; memories no conversation of the export names are left alone. `hooks.sink` is told
// (Checking) before the request. When it fails, nothing is stored: "checking the memories
// already under <path>: <cause>" with CheckFailure attached.
Result<ImportSummary> RunImport(const ImportRequest& request, const ExportReader& reader,
                                const ImportHooks& hooks);
// The same with one StoreFunc, no journal and nothing told.
Result<ImportSummary> RunImport(const ImportRequest& request, const ExportReader& reader,
                                const StoreFunc& store);

// The import as the command runs it, into the memory service of `config` through `client`
// (the run's): loads libcrypto for the journal's hashes, reads the journal of that service
// in the configuration directory for a dry run and holds it (with its lock) for a real
// import, gives each further job a client of its own sharing TLS sessions with `client`, and
// takes Ctrl-C and the requests to end the program as the request to stop. The outcome
// (the summary, or a failure of RunImport, libcrypto's, or the journal's: "another
// import into this memory service is running (lock <file>)", "reading import journal: ...")
// goes to `sink.Finished` while the journal and Ctrl-C are still held; what that returns is
// returned.
Status ImportExport(const ImportRequest& request, const ExportReader& reader,
                    const config::Config& config, api::Client& client, Sink& sink);

}  // namespace ovl::import
