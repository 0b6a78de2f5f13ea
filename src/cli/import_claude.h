#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "import/events.h"
#include "json/writer.h"
#include "platform/input_file.h"

// The printing of the `import claude` and `import chatgpt` commands (the commands
// themselves are in commands.h).
namespace ovl::cli {

// The summary as JSON (the whole document, not in the envelope): "success", "file",
// "conversations_scanned", "prepared_for_import", "skipped", "dry_run", "stored",
// "already_imported" and "replaced" (left out when 0), "stored_ids" and "prepared" (left
// out when empty), in that order. The prepared memories are those the import kept; failure:
// reading them back from their temporary file, the document then cut short.
Status WriteImportSummary(json::Writer& w, const import::ImportSummary& summary);

// The "prepared" items of the summary written ahead, one memory after the other as the
// stores run, into a temporary file past a small buffer, so that the output after the stores
// copies their text instead of writing it then.
class PreparedAhead {
 public:
  PreparedAhead();
  // Writes `memory` after the others. Once the temporary file cannot be made or written,
  // nothing more is kept (the summary then writes the memories itself).
  void Add(const import::PreparedMemory& memory);
  // Whether every memory added is kept, and how many.
  bool whole() const { return !failed_; }
  int64_t count() const { return count_; }
  // Gives the text back in order, in pieces. Failure: reading the temporary file back.
  Status Visit(const std::function<void(std::string_view)>& piece);

 private:
  std::string buffer_;
  json::Writer writer_;
  std::optional<files::InputFile> file_;
  int64_t count_ = 0;
  bool failed_ = false;
};

// WriteImportSummary with the prepared memories taken from `ahead` when it holds all of them.
Status WriteImportSummary(json::Writer& w, const import::ImportSummary& summary,
                          PreparedAhead* ahead);

// The text form of the summary (the first five prepared memories of a dry run, without
// their content).
void PrintImportHuman(std::ostream& out, const import::ImportSummary& summary);

}  // namespace ovl::cli
