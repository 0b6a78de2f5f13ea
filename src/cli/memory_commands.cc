// tree, search, fetch, subtree, store, link and remove: one service call each, written as
// the success envelope or, with --human, as text.
#include <string>
#include <vector>

#include "api/records.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace ovl::cli {

namespace {

using MemoryList = std::optional<std::vector<api::Memory>>;

constexpr size_t kPreviewBytes = 60;
// Shown in the subtree line of a memory that has no path.
constexpr std::string_view kNoPath = "(no path)";

// Text from the service as it is written to a terminal: control characters cannot act.
std::string Shown(std::string_view server_text) { return text::EscapeControls(server_text); }

// A list of texts from the service as "[a b c]".
std::string Brackets(const std::optional<std::vector<std::string>>& items) {
  return "[" + Shown(items ? text::Join(*items, " ") : std::string()) + "]";
}

std::string Preview(const std::string& content) {
  return Shown(text::Shorten(content, kPreviewBytes));
}

// The last segment of a path: what follows the last "/".
std::string_view LastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Depth first, each node's children right after its line, with a stack of open lists
// rather than recursion: trees can be thousands of levels deep.
void PrintTree(std::ostream& out, const std::vector<api::TreeNode>& nodes) {
  struct Level {
    const std::vector<api::TreeNode>* nodes;
    size_t next;
  };
  std::vector<Level> levels = {{&nodes, 0}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.nodes->size()) {
      levels.pop_back();
      continue;
    }
    const api::TreeNode& node = (*level.nodes)[level.next++];
    out << std::string(2 * (levels.size() - 1), ' ') << Shown(LastSegment(node.path)) << "/ ("
        << node.count << ")\n";
    if (node.children) levels.push_back({&*node.children, 0});
  }
}

// Writes a list of memories, one text block per memory, with `format`.
template <class Format>
Status OutputMemories(Context& ctx, const MemoryList& memories, Format format) {
  if (!ctx.human) {
    return OutputEnvelope(ctx.out, [&](json::Writer& w) { api::Write(w, memories); });
  }
  if (memories) {
    for (const api::Memory& m : *memories) format(m);
  }
  ctx.out.flush();
  return {};
}

}  // namespace

Status RunTree(Context& ctx) {
  auto nodes = ctx.client->Tree();
  if (!nodes) return Fail(nodes.error());
  if (!ctx.human) return OutputEnvelope(ctx.out, [&](json::Writer& w) { api::Write(w, *nodes); });
  if (*nodes) PrintTree(ctx.out, **nodes);
  ctx.out.flush();
  return {};
}

Status RunSearch(Context& ctx, const std::string& query) {
  auto memories = ctx.client->Search(query);
  if (!memories) return Fail(memories.error());
  return OutputMemories(ctx, *memories, [&](const api::Memory& m) {
    ctx.out << "[" << Shown(m.id) << "] " << Shown(m.created_at)
            << "\n  importance: " << text::FormatFixed2(m.importance) << "\n  "
            << Preview(m.content) << "\n  paths: " << Brackets(m.paths) << "\n\n";
  });
}

Status RunFetch(Context& ctx, const std::string& path) {
  auto memories = ctx.client->Fetch(path);
  if (!memories) return Fail(memories.error());
  return OutputMemories(ctx, *memories, [&](const api::Memory& m) {
    ctx.out << "[" << Shown(m.id) << "] " << Shown(m.created_at)
            << "\nimportance: " << text::FormatFixed2(m.importance) << "\n"
            << Shown(m.content) << "\n\n";
  });
}

Status RunSubtree(Context& ctx, const std::string& path) {
  auto memories = ctx.client->Subtree(path);
  if (!memories) return Fail(memories.error());
  return OutputMemories(ctx, *memories, [&](const api::Memory& m) {
    const std::string_view first =
        m.paths && !m.paths->empty() ? std::string_view(m.paths->front()) : kNoPath;
    ctx.out << "[" << Shown(m.id) << "] " << Shown(first) << " ["
            << text::FormatFixed2(m.importance) << "]: " << Preview(m.content) << "\n";
  });
}

Status RunStore(Context& ctx, const StoreOptions& options) {
  if (options.content.empty() || options.paths.empty())
    return Fail("--content and --paths are required");
  api::StoreRequest request;
  request.content = options.content;
  request.paths = options.paths;
  request.tags = options.tags;
  request.source = "ovl";
  request.provenance = options.provenance;
  request.importance = options.importance;
  auto stored = ctx.client->Store(request);
  if (!stored) return Fail(stored.error());
  if (!ctx.human) return OutputEnvelope(ctx.out, [&](json::Writer& w) { api::Write(w, *stored); });
  ctx.out << "Stored: [" << Shown(stored->id) << "] at " << Brackets(stored->paths)
          << " (importance " << text::FormatFixed2(stored->importance) << ")\n";
  ctx.out.flush();
  return {};
}

Status RunLink(Context& ctx, const std::string& id, const std::string& path) {
  if (id.empty() || path.empty()) return Fail("--id and --path are required");
  OVL_TRY(ctx.client->Link(id, path));
  if (!ctx.human) {
    return OutputEnvelope(ctx.out, [&](json::Writer& w) {
      w.BeginObject();
      w.Member("id", id);
      w.Member("linked", true);
      w.Member("path", path);
      w.EndObject();
    });
  }
  ctx.out << "Linked [" << id << "] to " << path << "\n";
  ctx.out.flush();
  return {};
}

Status RunRemove(Context& ctx, const std::string& id) {
  if (id.empty()) return Fail("--id is required");
  OVL_TRY(ctx.client->Remove(id));
  if (!ctx.human) {
    return OutputEnvelope(ctx.out, [&](json::Writer& w) {
      w.BeginObject();
      w.Member("id", id);
      w.Member("removed", true);
      w.EndObject();
    });
  }
  ctx.out << "Removed [" << id << "]\n";
  ctx.out.flush();
  return {};
}

}  // namespace ovl::cli
