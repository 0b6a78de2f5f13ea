// tree, search, fetch, subtree, store, link and remove: one service call each, written as
// the success envelope or, with --human, as text.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"

namespace ovl::cli {

namespace {

// The limit that Preview hands to text::Shorten for the search and subtree listings. RunFetch
// prints the content without it.
constexpr size_t kPreviewBytes = 60;
// Shown in the subtree line of a memory that has no path.
constexpr std::string_view kNoPath = "(no path)";

// Text from the service as it is written to a terminal: control characters cannot act.
std::string Shown(std::string_view server_text) { return text::EscapeControls(server_text); }

// A list of texts from the service as "[a b c]".
std::string Brackets(const std::optional<std::vector<std::string>>& items) {
  // A missing list and an empty one both give "[]". The items are joined first and escaped as one
  // text, so "a" and "b" give "[a b]".
  return "[" + Shown(items ? text::Join(*items, " ") : std::string()) + "]";
}

// Shortened before it is escaped, so the limit applies to the content as received and cannot cut
// through an escape sequence. The escaped text may come out longer than the limit.
std::string Preview(const std::string& content) {
  return Shown(text::Shorten(content, kPreviewBytes));
}

// The last segment of a path: what follows the last "/".
std::string_view LastSegment(std::string_view path) {
  // "/work/notes" gives "notes", a path without a slash is returned whole, and one ending in a
  // slash gives an empty text. The result points into the argument and must not outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The success envelope, begun when the first thing of its data is written, so that a
// request that fails writes nothing.
class Envelope {
 public:
  explicit Envelope(std::ostream& out) : out_(out) {}
  // Begins the envelope with its data a list, or null when `present` is false.
  void BeginList(bool present) {
    // The writer is created here rather than in the constructor; until then nothing has touched
    // the stream.
    writer_.emplace(out_, json::Layout::kIndented);
    writer_->BeginObject();
    writer_->Key("data");
    if (present) {
      writer_->BeginArray();
    } else {
      writer_->Null();
    }
  }
  void EndList(bool present) {
    // Must get the same value as BeginList: after null there is no array to close.
    if (present) writer_->EndArray();
  }
  // Valid only between BeginList and Finish, while writer_ holds a writer.
  json::Writer& writer() { return *writer_; }
  Status Finish() {
    // Written last, once the data is complete. The caller gets here only after its request has
    // succeeded, so the value is a constant.
    writer_->Member("success", true);
    writer_->EndObject();
    // The writer has to hand over its text before the line feed goes directly to the stream, or
    // the two could end up in the wrong order.
    writer_->Flush();
    writer_.reset();
    out_ << '\n';
    return FlushOutput(out_);
  }

 private:
  std::ostream& out_;
  std::optional<json::Writer> writer_;
};

// Writes each memory into the envelope as it is visited, without collecting the list first. The
// caller must call Finish after a successful request to close the object and learn whether the
// output was written.
class JSONMemories final : public api::MemoryVisitor {
 public:
  explicit JSONMemories(std::ostream& out) : envelope_(out) {}
  void Begin(bool present) override { envelope_.BeginList(present); }
  void Visit(const api::Memory& memory) override { api::Write(envelope_.writer(), memory); }
  void End(bool present) override { envelope_.EndList(present); }
  Status Finish() { return envelope_.Finish(); }

 private:
  Envelope envelope_;
};

// One text block per memory, written by `format`.
template <class Format>
class TextMemories final : public api::MemoryVisitor {
 public:
  explicit TextMemories(Format& format) : format_(format) {}
  void Begin(bool) override {}
  void Visit(const api::Memory& memory) override { format_(memory); }
  void End(bool) override {}

 private:
  // A reference to the caller's formatter, which must outlive this visitor. In OutputMemories it
  // is the by-value parameter, which does.
  Format& format_;
};

// The list `fetch` gives, as the envelope or, with --human, one text block per memory.
template <class Fetch, class Format>
Status OutputMemories(Context& ctx, Fetch fetch, Format format) {
  // The visitor decides the form of the output, so the same fetch serves both. Finish runs only
  // when fetch succeeded, which keeps the success member out of a failed request.
  if (!ctx.human) {
    JSONMemories json(ctx.out);
    OVL_TRY(fetch(json));
    return json.Finish();
  }
  TextMemories<Format> text(format);
  OVL_TRY(fetch(text));
  ctx.out.flush();
  return {};
}

// Turns the tree walk into nested objects. OpenNode stops after the key "children", and its value
// comes either from OpenChildren and CloseChildren as an array or from CloseNode as null.
class JSONTree final : public api::TreeVisitor {
 public:
  explicit JSONTree(std::ostream& out) : envelope_(out) {}
  void Begin(bool present) override { envelope_.BeginList(present); }
  void OpenNode(std::string_view path, int64_t count, size_t) override {
    json::Writer& w = envelope_.writer();
    w.BeginObject();
    w.Member("path", path);
    w.Member("count", count);
    w.Key("children");
  }
  void OpenChildren() override { envelope_.writer().BeginArray(); }
  void CloseChildren() override { envelope_.writer().EndArray(); }
  void CloseNode(bool had_children) override {
    // Without children no array was opened, so the pending key still needs its value.
    if (!had_children) envelope_.writer().Null();
    envelope_.writer().EndObject();
  }
  void Leaf(std::string_view path, int64_t count, size_t depth) override {
    // Ample for an int64_t, whose longest decimal form has 20 characters with the sign, so the
    // error code of to_chars needs no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
    const std::string_view count_text(digits, static_cast<size_t>(end - digits));
    // Tries to write the childless node in one call. When PlainObject returns false, the node is
    // written member by member below, which relies on the refused call having written nothing.
    if (envelope_.writer().PlainObject(
            {{"path", path, true}, {"count", count_text, false}, {"children", "null", false}}))
      return;
    OpenNode(path, count, depth);
    CloseNode(false);
  }
  void End(bool present) override { envelope_.EndList(present); }
  Status Finish() { return envelope_.Finish(); }

 private:
  Envelope envelope_;
};

// Each node's line indented by its depth, its children right after it.
class TextTree final : public api::TreeVisitor {
 public:
  explicit TextTree(std::ostream& out) : out_(out) {}
  void Begin(bool) override {}
  void OpenNode(std::string_view path, int64_t count, size_t depth) override {
    // The parents stand on the lines above, so the last segment is enough. "/work/notes" at depth
    // 1 with a count of 3 becomes "  notes/ (3)".
    out_ << std::string(2 * depth, ' ') << Shown(LastSegment(path)) << "/ (" << count << ")\n";
  }
  void OpenChildren() override {}
  void CloseChildren() override {}
  void CloseNode(bool) override {}
  void End(bool) override {}

 private:
  std::ostream& out_;
};

}  // namespace

// Streams the tree through one of the two visitors. The JSON one needs Finish to close its
// envelope, while the text one has nothing left open.
Status RunTree(Context& ctx) {
  if (!ctx.human) {
    JSONTree json(ctx.out);
    OVL_TRY(ctx.client->Tree(json));
    return json.Finish();
  }
  TextTree text(ctx.out);
  OVL_TRY(ctx.client->Tree(text));
  ctx.out.flush();
  return {};
}

Status RunSearch(Context& ctx, const std::string& query) {
  return OutputMemories(
      ctx, [&](api::MemoryVisitor& visit) { return ctx.client->Search(query, visit); },
      [&](const api::Memory& m) {
        // The blank line at the end separates one hit from the next. Texts from the service pass
        // through Shown, directly or by way of Preview and Brackets.
        ctx.out << "[" << Shown(m.id) << "] " << Shown(m.created_at)
                << "\n  importance: " << text::FormatFixed2(m.importance) << "\n  "
                << Preview(m.content) << "\n  paths: " << Brackets(m.paths) << "\n\n";
      });
}

Status RunFetch(Context& ctx, const std::string& path) {
  return OutputMemories(
      ctx, [&](api::MemoryVisitor& visit) { return ctx.client->Fetch(path, visit); },
      [&](const api::Memory& m) {
        ctx.out << "[" << Shown(m.id) << "] " << Shown(m.created_at)
                << "\nimportance: " << text::FormatFixed2(m.importance) << "\n"
                << Shown(m.content) << "\n\n";
      });
}

Status RunSubtree(Context& ctx, const std::string& path) {
  return OutputMemories(
      ctx, [&](api::MemoryVisitor& visit) { return ctx.client->Subtree(path, visit); },
      [&](const api::Memory& m) {
        // The first path stands for the memory even when it has several. The view points into m,
        // which outlasts this call of the formatter.
        const std::string_view first =
            m.paths && !m.paths->empty() ? std::string_view(m.paths->front()) : kNoPath;
        ctx.out << "[" << Shown(m.id) << "] " << Shown(first) << " ["
                << text::FormatFixed2(m.importance) << "]: " << Preview(m.content) << "\n";
      });
}

Status RunStore(Context& ctx, const StoreOptions& options) {
  // Checked before the request is built, so an incomplete store never reaches the service.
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
  // Reports the id, paths and importance from the service's answer, not the values that were asked
  // for.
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
      // A constant, because a failed Link has already returned.
      w.Member("linked", true);
      w.Member("path", path);
      w.EndObject();
    });
  }
  // The id and path are the command's own arguments rather than text from the service, so they are
  // printed without Shown.
  ctx.out << "Linked [" << id << "] to " << path << "\n";
  ctx.out.flush();
  return {};
}

Status RunRemove(Context& ctx, const std::string& id) {
  // An empty id is refused here, before the service is called.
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
