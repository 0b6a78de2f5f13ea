#pragma once

#include <ostream>

#include "import/events.h"
#include "json/writer.h"

// The printing of the `import claude` and `import chatgpt` commands (the commands
// themselves are in commands.h).
namespace ovl::cli {

// The summary as JSON (the whole document, not in the envelope): "success", "file",
// "conversations_scanned", "prepared_for_import", "skipped", "dry_run", "stored",
// "already_imported" and "replaced" (left out when 0), "stored_ids" and "prepared" (left
// out when empty), in that order. The prepared memories are those the import kept; failure:
// reading them back from their temporary file, the document then cut short.
Status WriteImportSummary(json::Writer& w, const import::ImportSummary& summary);

// The text form of the summary (the first five prepared memories of a dry run, without
// their content).
void PrintImportHuman(std::ostream& out, const import::ImportSummary& summary);

}  // namespace ovl::cli
