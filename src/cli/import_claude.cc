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

Result<ClaudeImportSummary> RunClaudeImport(const ClaudeImportRequest& request,
                                            const StoreFunc& store,
                                            const StoreProgressFunc& progress) {
  auto content_memory = std::make_shared<ContentMemory>();
  auto prepared =
      claude::PrepareClaudeExport(request.file, request.base_path, request.tags, request.limit,
                                  request.include_empty, content_memory.get());
  if (!prepared) return Fail(std::move(prepared).error());

  ClaudeImportSummary summary;
  summary.content_memory = std::move(content_memory);
  summary.file = request.file;
  summary.conversations_scanned = prepared->scanned;
  summary.prepared_for_import = static_cast<int64_t>(prepared->prepared.size());
  summary.skipped = prepared->skipped;
  summary.dry_run = request.dry_run;
  summary.prepared = std::move(prepared->prepared);
  if (request.dry_run) return summary;

  const auto total = static_cast<int64_t>(summary.prepared.size());
  summary.stored_ids.reserve(summary.prepared.size());
  if (progress && total > 0) progress(0, total);
  for (const claude::PreparedClaudeMemory& memory : summary.prepared) {
    api::StoreRequest body;
    body.content.assign(memory.content);
    body.paths = memory.paths;
    body.tags = memory.tags;
    body.source = kSource;
    body.provenance = request.provenance;
    body.importance = request.importance;
    auto stored = store(body);
    if (!stored)
      return Wrap("storing conversation " + memory.conversation_id, std::move(stored).error());
    summary.stored_ids.push_back(std::move(stored->id));
    if (progress) progress(static_cast<int64_t>(summary.stored_ids.size()), total);
  }
  std::sort(summary.stored_ids.begin(), summary.stored_ids.end());
  summary.stored = static_cast<int64_t>(summary.stored_ids.size());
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

  ClaudeImportRequest request;
  request.file = options.file;
  request.base_path = options.path;
  request.tags = options.tags;
  request.limit = options.limit;
  request.include_empty = options.include_empty;
  request.dry_run = options.dry_run;
  request.importance = options.importance;
  request.provenance = options.provenance ? *options.provenance : std::string(kDefaultProvenance);

  std::optional<Progress> progress;
  auto summary = RunClaudeImport(
      request, [&ctx](const api::StoreRequest& body) { return ctx.client->Store(body); },
      [&](int64_t stored, int64_t total) {
        if (!progress) progress.emplace(ctx.err, kProgressLabel, total);
        progress->Update(stored);
      });
  // The progress line ends before anything else is written.
  if (progress) progress->Finish();
  if (!summary) return Fail(std::move(summary).error());

  if (ctx.human) {
    PrintClaudeImportHuman(ctx.out, *summary);
    return {};
  }
  return OutputJSON(ctx.out, [&](json::Writer& w) { WriteClaudeImportSummary(w, *summary); });
}

}  // namespace ovl::cli
