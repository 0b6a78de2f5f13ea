/*
 * Checks the options of an import command, hands a request to the import engine and prints what
 * comes back. RunImportCommand builds the request and an ImportPrinter, and the engine reports
 * through that printer: progress goes to stderr, the summary to the normal output. For JSON output
 * each made memory is also rendered at once into a PreparedAhead, whose text Finished copies into
 * the summary's "prepared" array. When that text is incomplete, WriteImportSummary renders the
 * memories from the summary instead.
 */
#include "cli/import_claude.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/import_formats.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "import/run.h"

namespace ovl::cli {

namespace {

constexpr std::string_view kFileRequired = "--file is required";
constexpr std::string_view kLimitNegative = "--limit must be zero or greater";
constexpr std::string_view kJobsRange = "--jobs must be between 1 and 64";
constexpr int kMostJobs = 64;
constexpr std::string_view kDryRunLine = "Dry run only. No memories were stored.\n";
constexpr std::string_view kProgressLabel = "Storing memories";
constexpr std::string_view kReadingLabel = "Reading export";

// Renders one item of "prepared" both for the text written ahead and for the direct path, so the
// two give the same members in the same order.
void WritePrepared(json::Writer& w, const import::PreparedMemory& memory) {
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

namespace {
// The text written ahead goes to the temporary file in pieces of about this size.
constexpr size_t kAheadPiece = size_t{1} << 20;
}  // namespace

// The writer appends to buffer_, which is declared before it and so already exists here.
PreparedAhead::PreparedAhead() : writer_(buffer_, json::Layout::kIndented) {
  // Placed as the items of the summary's "prepared" array are: what comes before is dropped.
  writer_.BeginObject();
  writer_.Key("prepared");
  writer_.BeginArray();
  // Only the text is emptied. The writer still stands inside an array within an object, so items
  // get the indentation and separators they need in the summary. A change to the nesting there
  // must be made here too.
  buffer_.clear();
}

void PreparedAhead::Add(const import::PreparedMemory& memory) {
  // A failure is final: count_ stops growing and whole() stays false, which sends the summary down
  // its other path.
  if (failed_) return;
  WritePrepared(writer_, memory);
  ++count_;
  // Checked after a whole memory is rendered, so a piece may exceed 1,048,576 bytes by most of one
  // memory. An import that stays below that never creates a file.
  if (buffer_.size() < kAheadPiece) return;
  if (!file_) {
    auto file = files::InputFile::CreateTemporary();
    if (!file) {
      failed_ = true;
      return;
    }
    file_.emplace(std::move(*file));
  }
  if (!file_->Write(buffer_)) failed_ = true;
  // Emptied even after a failed write, since the text is of no more use and would only hold
  // memory.
  buffer_.clear();
}

// Gives the file's text first and the buffer's last, because the buffer holds what was added after
// the latest flush. Pieces are cut by size, not at memory boundaries, so the receiver must treat
// them as raw text.
Status PreparedAhead::Visit(const std::function<void(std::string_view)>& piece) {
  if (file_) {
    // The writes left the position at the end of the file; reading starts from the beginning.
    OVL_TRY(file_->Rewind());
    std::string chunk(kAheadPiece, '\0');
    for (;;) {
      auto got = file_->Read(chunk.data(), chunk.size());
      if (!got) return Fail(std::move(got).error());
      // A read of zero bytes is the end of the file, not an error.
      if (*got == 0) break;
      piece(std::string_view(chunk.data(), *got));
    }
  }
  if (!buffer_.empty()) piece(buffer_);
  return {};
}

Status WriteImportSummary(json::Writer& w, const import::ImportSummary& summary) {
  return WriteImportSummary(w, summary, nullptr);
}

// Members are written straight to `w`, so a failure while the prepared memories are read back
// returns with the array and object still open.
Status WriteImportSummary(json::Writer& w, const import::ImportSummary& summary,
                          PreparedAhead* ahead) {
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
    w.BeginArray();
    for (size_t i = 0; i < summary.stored_ids.size(); ++i) w.String(summary.stored_ids[i]);
    w.EndArray();
  }
  // The count decides whether the key appears; the items then come from the first source that has
  // them: the text written ahead, the kept memories, or the short preview list.
  if (summary.prepared_for_import > 0) {
    w.Key("prepared");
    w.BeginArray();
    // Kept while the export was read: made once, written as they come back (or written
    // ahead, while the stores ran).
    if (ahead != nullptr && ahead->whole() && summary.prepared.size() > 0 &&
        ahead->count() == summary.prepared.size()) {
      OVL_TRY(ahead->Visit([&w](std::string_view piece) { w.Raw(piece); }));
      // Raw text passes the writer by without being seen as items, so it is told their number
      // before the array is closed.
      w.CountItems(ahead->count());
    } else if (summary.prepared.size() > 0) {
      OVL_TRY(summary.prepared.ForEach(
          [&w](const import::PreparedMemory& memory) { WritePrepared(w, memory); }));
    } else {
      for (const import::PreparedMemory& memory : summary.first_prepared) WritePrepared(w, memory);
    }
    w.EndArray();
  }
  w.EndObject();
  return {};
}

// Builds the whole text first and writes it in one go. A dry run shows a preview in place of the
// stored count and ids.
void PrintImportHuman(std::ostream& out, const import::ImportSummary& summary) {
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
      std::string ids;
      for (size_t i = 0; i < summary.stored_ids.size(); ++i) {
        if (i > 0) ids.append(", ");
        ids.append(summary.stored_ids[i]);
      }
      text.append("Stored memory IDs: ").append(text::EscapeControls(ids)).append("\n");
    }
  } else {
    text.append(kDryRunLine);
    const size_t shown = std::min(summary.first_prepared.size(), import::kPreviewCount);
    for (size_t i = 0; i < shown; ++i) {
      const import::PreparedMemory& memory = summary.first_prepared[i];
      text.append("\n- ").append(memory.title).append("\n");
      text.append("  conversation: ").append(memory.conversation_id).append("\n");
      text.append("  messages: ").append(std::to_string(memory.message_count)).append("\n");
      text.append("  paths: ").append(text::Join(memory.paths, ", ")).append("\n");
      text.append("  tags: ").append(text::Join(memory.tags, ", ")).append("\n");
    }
    // The remainder is taken from the full count, not from the list shown: with a preview of 5 and
    // 12 prepared, the line says "...and 7 more"; with 5 prepared there is no such line.
    const auto preview = static_cast<int64_t>(import::kPreviewCount);
    if (summary.prepared_for_import > preview) {
      text.append("\n...and ")
          .append(std::to_string(summary.prepared_for_import - preview))
          .append(" more\n");
    }
  }
  out << text;
  out.flush();
}

namespace {

// Draws the import's progress on stderr, reading the export then storing: one line each, the
// first wiped before the second begins; then prints the outcome.
class ImportPrinter : public import::Sink {
 public:
  explicit ImportPrinter(Context& ctx) : ctx_(ctx) {}

  // The progress line is created by the first report and keeps the total given then; later totals
  // are ignored.
  void Reading(uint64_t read, uint64_t total) override {
    if (!reading_) {
      reading_.emplace(ctx_.err, kReadingLabel, static_cast<int64_t>(total), 2,
                       Progress::Unit::kBytes);
    }
    reading_->Update(static_cast<int64_t>(read));
  }

  void Checking(int64_t unreadable) override {
    // With nothing unreadable the reading line is left as it is.
    if (unreadable == 0) return;
    if (reading_) reading_->Finish();
    ctx_.err << unreadable << " unreadable journal records; checking the service\n";
    ctx_.err.flush();
  }

  // The text form shows no contents, so nothing is rendered ahead for it.
  void Made(const import::PreparedMemory& memory) override {
    if (!ctx_.human) ahead_.Add(memory);
  }

  // Ends the reading line on each report, and Finished does so once more, so Progress::Finish must
  // bear being repeated.
  void Storing(int64_t stored, int64_t total) override {
    if (reading_) reading_->Finish();
    if (!storing_) storing_.emplace(ctx_.err, kProgressLabel, total);
    storing_->Update(stored);
  }

  Status Finished(Result<import::ImportSummary> summary) override {
    // The progress lines are wiped before anything else is written.
    if (reading_) reading_->Finish();
    if (storing_) storing_->Finish();
    if (!summary) {
      // What a failed store leaves behind is recorded; say so beside the error itself.
      const auto* failure = summary.error().Find<import::StoreFailure>();
      // The hint is for a partly done import only: 3 of 10 stored gives it, 0 of 10 or 10 of 10
      // does not.
      if (failure != nullptr && failure->stored > 0 && failure->stored < failure->total) {
        ctx_.err << import::ContinueHint(failure->stored, failure->total) << ".\n";
        ctx_.err.flush();
      }
      if (summary.error().Find<import::CheckFailure>() != nullptr) {
        ctx_.err << "Nothing was stored; --no-check imports without asking the service what it "
                    "already holds.\n";
        ctx_.err.flush();
      }
      // Moved out last, because the failure details looked up above point into this error.
      return Fail(std::move(summary).error());
    }
    if (ctx_.human) {
      PrintImportHuman(ctx_.out, *summary);
      return {};
    }
    // The callback has no result of its own to hand back, so the summary's status is carried out
    // through this variable.
    Status written;
    auto output = OutputJSON(
        ctx_.out, [&](json::Writer& w) { written = WriteImportSummary(w, *summary, &ahead_); });
    // Checked before the output's status, so a failure to read the memories back is the one
    // reported.
    if (!written) return written;
    return output;
  }

 private:
  // Borrowed: the context must outlive the printer.
  Context& ctx_;
  std::optional<Progress> reading_;
  std::optional<Progress> storing_;
  PreparedAhead ahead_;
};

}  // namespace

// Validates before building anything, so a bad option fails without the engine being called. A
// limit of 0 passes; for jobs, 1 and 64 pass while 0 and 65 fail.
Status RunImportCommand(Context& ctx, const ImportOptions& options, const ImportFormat& format) {
  if (text::IsBlank(options.file)) return Fail(std::string(kFileRequired));
  if (options.limit < 0) return Fail(std::string(kLimitNegative));
  if (options.jobs < 1 || options.jobs > kMostJobs) return Fail(std::string(kJobsRange));

  import::ImportRequest request;
  request.file = options.file;
  // A given path wins even when it is empty; the format's default applies only when the option is
  // absent. Provenance below follows the same rule.
  request.base_path = options.path ? *options.path : std::string(format.base_path);
  request.tags = options.tags;
  request.limit = options.limit;
  request.include_empty = options.include_empty;
  request.dry_run = options.dry_run;
  request.importance = options.importance;
  request.provenance = options.provenance ? *options.provenance : std::string(format.provenance);
  request.force = options.force;
  request.jobs = options.jobs;
  request.check = options.check;
  request.list_prepared = !ctx.human;  // the text form shows the first few only

  // Lives on this stack frame, so the engine must be done with it when the call returns.
  ImportPrinter printer(ctx);
  return import::ImportExport(request, format.reader, *ctx.config, *ctx.client, printer);
}

}  // namespace ovl::cli
