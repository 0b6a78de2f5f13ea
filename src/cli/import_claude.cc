#include "cli/import_claude.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/memory.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/terminal.h"

namespace ovl::cli {

namespace {

constexpr std::string_view kFileRequired = "--file is required";
constexpr std::string_view kLimitNegative = "--limit must be zero or greater";
constexpr std::string_view kDefaultProvenance = "claude-export";
constexpr std::string_view kSource = "ovl";
constexpr std::string_view kDryRunLine = "Dry run only. No memories were stored.\n";
constexpr std::string_view kProgressLabel = "Storing memories";
constexpr size_t kHumanPreviewCount = 5;

// The memory for the contents of one import: a few large blocks, handed out in order and
// freed together when the summary goes. The contents of a large export add up to about
// half its size; built in 4 KiB pages, faulting them in costs as much as all the other
// work of a dry run on machines where page faults are slow (virtual machines), so the
// blocks are advised to use huge pages before anything is written to them.
class ContentMemory : public std::pmr::memory_resource {
 public:
  ContentMemory() : pool_(kFirstBlock, &blocks_) {}

 private:
  static constexpr size_t kFirstBlock = size_t{4} << 20;

  class Blocks : public std::pmr::memory_resource {
    void* do_allocate(size_t bytes, size_t alignment) override {
      void* p = ::operator new(bytes, std::align_val_t(alignment));
      memory::AdviseHugePages(p, bytes);
      return p;
    }
    void do_deallocate(void* p, size_t bytes, size_t alignment) override {
      ::operator delete(p, bytes, std::align_val_t(alignment));
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
      return this == &other;
    }
  };

  void* do_allocate(size_t bytes, size_t alignment) override {
    return pool_.allocate(bytes, alignment);
  }
  void do_deallocate(void*, size_t, size_t) override {}  // all of it goes with the pool
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  Blocks blocks_;
  std::pmr::monotonic_buffer_resource pool_;
};

void WritePrepared(json::Writer& w, const claude::preparedClaudeMemory& memory) {
  w.BeginObject();
  w.Member("conversation_id", memory.ConversationID);
  w.Member("title", memory.Title);
  w.Member("content", memory.Content);
  w.Key("paths");
  w.StringArray(memory.Paths);
  w.Key("tags");
  w.StringArray(memory.Tags);
  w.Member("message_count", memory.MessageCount);
  w.EndObject();
}

}  // namespace

Result<claudeImportSummary> runClaudeImport(const claudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress) {
  auto content_memory = std::make_shared<ContentMemory>();
  auto prepared =
      claude::prepareClaudeExport(request.file, request.base_path, request.tags, request.limit,
                                  request.include_empty, content_memory.get());
  if (!prepared) return Fail(std::move(prepared).error());

  claudeImportSummary summary;
  summary.ContentMemory = std::move(content_memory);
  summary.File = request.file;
  summary.ConversationsScanned = prepared->Scanned;
  summary.PreparedForImport = static_cast<int64_t>(prepared->Prepared.size());
  summary.Skipped = prepared->Skipped;
  summary.DryRun = request.dry_run;
  summary.Prepared = std::move(prepared->Prepared);
  if (request.dry_run) return summary;

  const auto total = static_cast<int64_t>(summary.Prepared.size());
  summary.StoredIDs.reserve(summary.Prepared.size());
  if (progress && total > 0) progress(0, total);
  for (const claude::preparedClaudeMemory& memory : summary.Prepared) {
    api::StoreRequest body;
    body.Content.assign(memory.Content);
    body.Paths = memory.Paths;
    body.Tags = memory.Tags;
    body.Source = kSource;
    body.Provenance = request.provenance;
    body.Importance = request.importance;
    auto stored = store(body);
    if (!stored)
      return Wrap("storing conversation " + memory.ConversationID, std::move(stored).error());
    summary.StoredIDs.push_back(std::move(stored->ID));
    if (progress) progress(static_cast<int64_t>(summary.StoredIDs.size()), total);
  }
  std::sort(summary.StoredIDs.begin(), summary.StoredIDs.end());
  summary.Stored = static_cast<int64_t>(summary.StoredIDs.size());
  return summary;
}

void writeClaudeImportSummary(json::Writer& w, const claudeImportSummary& summary) {
  w.BeginObject();
  w.Member("success", summary.Success);
  w.Member("file", summary.File);
  w.Member("conversations_scanned", summary.ConversationsScanned);
  w.Member("prepared_for_import", summary.PreparedForImport);
  w.Member("skipped", summary.Skipped);
  w.Member("dry_run", summary.DryRun);
  w.Member("stored", summary.Stored);
  if (!summary.StoredIDs.empty()) {
    w.Key("stored_ids");
    w.StringArray(summary.StoredIDs);
  }
  if (!summary.Prepared.empty()) {
    w.Key("prepared");
    w.BeginArray();
    for (const claude::preparedClaudeMemory& memory : summary.Prepared) WritePrepared(w, memory);
    w.EndArray();
  }
  w.EndObject();
}

void printClaudeImportHuman(std::ostream& out, const claudeImportSummary& summary) {
  std::string text;
  text.append("File: ").append(summary.File).append("\n");
  text.append("Conversations scanned: ")
      .append(std::to_string(summary.ConversationsScanned))
      .append("\n");
  text.append("Prepared for import: ")
      .append(std::to_string(summary.PreparedForImport))
      .append("\n");
  text.append("Skipped: ").append(std::to_string(summary.Skipped)).append("\n");
  if (!summary.DryRun) {
    text.append("Stored: ").append(std::to_string(summary.Stored)).append("\n");
    if (!summary.StoredIDs.empty()) {
      text.append("Stored memory IDs: ").append(text::Join(summary.StoredIDs, ", ")).append("\n");
    }
  } else {
    text.append(kDryRunLine);
    const size_t shown = std::min(summary.Prepared.size(), kHumanPreviewCount);
    for (size_t i = 0; i < shown; ++i) {
      const claude::preparedClaudeMemory& memory = summary.Prepared[i];
      text.append("\n- ").append(memory.Title).append("\n");
      text.append("  conversation: ").append(memory.ConversationID).append("\n");
      text.append("  messages: ").append(std::to_string(memory.MessageCount)).append("\n");
      text.append("  paths: ").append(text::Join(memory.Paths, ", ")).append("\n");
      text.append("  tags: ").append(text::Join(memory.Tags, ", ")).append("\n");
    }
    if (summary.Prepared.size() > kHumanPreviewCount) {
      text.append("\n...and ")
          .append(std::to_string(summary.Prepared.size() - kHumanPreviewCount))
          .append(" more\n");
    }
  }
  out << text;
  out.flush();
}

Status RunClaudeImportCommand(Context& ctx, const ClaudeImportOptions& options) {
  if (text::IsBlank(options.file)) return Fail(std::string(kFileRequired));
  if (options.limit < 0) return Fail(std::string(kLimitNegative));

  claudeImportRequest request;
  request.file = options.file;
  request.base_path = options.path;
  request.tags = options.tags;
  request.limit = options.limit;
  request.include_empty = options.include_empty;
  request.dry_run = options.dry_run;
  request.importance = options.importance;
  request.provenance = options.provenance ? *options.provenance : std::string(kDefaultProvenance);

  std::optional<Progress> progress;
  auto summary = runClaudeImport(
      request, [&ctx](const api::StoreRequest& body) { return ctx.client->Store(body); },
      [&](int64_t stored, int64_t total) {
        if (!progress) progress.emplace(ctx.err, kProgressLabel, total);
        progress->Update(stored);
      });
  // The progress line ends before anything else is written.
  if (progress) progress->Finish();
  if (!summary) return Fail(std::move(summary).error());

  if (ctx.human) {
    printClaudeImportHuman(ctx.out, *summary);
    return {};
  }
  return outputJSON(ctx.out, [&](json::Writer& w) { writeClaudeImportSummary(w, *summary); });
}

}  // namespace ovl::cli
