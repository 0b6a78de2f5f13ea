#include "api/records.h"

#include <cstring>

#include "json/pull.h"
#include "json/scan.h"

namespace ovl::api {

namespace {

void WriteList(json::Writer& w, const std::optional<std::vector<std::string>>& items) {
  if (items) {
    w.StringArray(*items);
  } else {
    w.Null();
  }
}

template <class T>
Status ReadList(json::Value value, std::string_view what, std::optional<std::vector<T>>& out) {
  auto is_array = json::ExpectArray(value, what);
  if (!is_array) return Fail(is_array.error());
  if (!*is_array) {
    out.reset();
    return {};
  }
  std::vector<T> items;
  items.reserve(value.Size());
  OVL_TRY(json::ForEachItem(
      value, [&](json::Value item) -> Status { return Read(item, items.emplace_back()); }));
  out = std::move(items);
  return {};
}

constexpr std::string_view kTreeNodeNames[] = {"path", "count", "children"};

constexpr json::Field<Memory> kMemoryFields[] = {
    json::Bind<&Memory::id>("id"),
    json::Bind<&Memory::content>("content"),
    json::Bind<&Memory::source>("source"),
    json::Bind<&Memory::provenance>("provenance"),
    json::Bind<&Memory::created_at>("created_at"),
    json::Bind<&Memory::importance>("importance"),
    json::Bind<&Memory::paths>("paths"),
    json::Bind<&Memory::tags>("tags"),
};

}  // namespace

TreeNode::TreeNode(const TreeNode& other) : path(other.path), count(other.count) {
  // Level by level: each list copied is sized first, so the nodes it holds stay in place
  // while their own lists wait on the stack.
  std::vector<std::pair<const std::vector<TreeNode>*, std::vector<TreeNode>*>> pending;
  if (other.children) pending.emplace_back(&*other.children, &children.emplace());
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    to->reserve(from->size());
    for (const TreeNode& node : *from) {
      TreeNode& copy = to->emplace_back();
      copy.path = node.path;
      copy.count = node.count;
      if (node.children) pending.emplace_back(&*node.children, &copy.children.emplace());
    }
  }
}

TreeNode& TreeNode::operator=(const TreeNode& other) {
  if (this != &other) *this = TreeNode(other);
  return *this;
}

TreeNode::~TreeNode() {
  if (!children) return;
  // Every node below is moved into one flat list before it goes, so each destructor that
  // runs here finds its own list already emptied.
  std::vector<TreeNode> pending = std::move(*children);
  while (!pending.empty()) {
    TreeNode node = std::move(pending.back());
    pending.pop_back();
    if (node.children) {
      for (TreeNode& child : *node.children) pending.push_back(std::move(child));
      node.children->clear();
    }
  }
}

void Write(json::Writer& w, const TreeNode& node) {
  w.BeginObject();
  w.Member("path", node.path);
  w.Member("count", node.count);
  w.Key("children");
  Write(w, node.children);
  w.EndObject();
}

void Write(json::Writer& w, const Memory& m) {
  w.BeginObject();
  w.Member("id", m.id);
  w.Member("content", m.content);
  w.Member("source", m.source);
  w.Key("provenance");
  if (m.provenance) {
    w.String(*m.provenance);
  } else {
    w.Null();
  }
  w.Member("created_at", m.created_at);
  w.Key("importance");
  w.Double(m.importance);
  w.Key("paths");
  WriteList(w, m.paths);
  w.Key("tags");
  WriteList(w, m.tags);
  w.EndObject();
}

void Write(json::Writer& w, const StoreRequest& r) {
  w.BeginObject();
  w.Member("content", r.content);
  w.Key("paths");
  WriteList(w, r.paths);
  if (r.tags && !r.tags->empty()) {
    w.Key("tags");
    w.StringArray(*r.tags);
  }
  if (!r.source.empty()) w.Member("source", r.source);
  if (r.provenance) w.Member("provenance", *r.provenance);
  if (r.importance) {
    w.Key("importance");
    w.Double(*r.importance);
  }
  w.EndObject();
}

std::string WriteStoreBody(const StoreRequest& request) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  Write(w, request);
  return body;
}

void Write(json::Writer& w, const LinkRequest& r) {
  w.BeginObject();
  w.Member("path", r.path);
  w.EndObject();
}

void Write(json::Writer& w, const std::optional<std::vector<TreeNode>>& nodes) {
  if (!nodes) {
    w.Null();
    return;
  }
  // Depth first with a stack of open lists: each node's object stays open while its
  // children are written.
  struct Level {
    const std::vector<TreeNode>* nodes;
    size_t next;
  };
  std::vector<Level> levels = {{&*nodes, 0}};
  w.BeginArray();
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.nodes->size()) {
      w.EndArray();
      levels.pop_back();
      if (!levels.empty()) w.EndObject();  // the node whose children these were
      continue;
    }
    const TreeNode& node = (*level.nodes)[level.next++];
    w.BeginObject();
    w.Member("path", node.path);
    w.Member("count", node.count);
    w.Key("children");
    if (node.children) {
      w.BeginArray();
      levels.push_back({&*node.children, 0});
    } else {
      w.Null();
      w.EndObject();
    }
  }
}

void Write(json::Writer& w, const std::optional<std::vector<Memory>>& memories) {
  if (!memories) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Memory& m : *memories) Write(w, m);
  w.EndArray();
}

namespace {

// Decodes a list of tree nodes (or null, giving an absent list) into `out`, depth first in
// document order like a recursive decoder, but with a stack of its own: each open list or
// node is a level with a cursor on its items or members.
Status ReadTree(json::Value value, std::optional<std::vector<TreeNode>>& out) {
  struct Level {
    json::Cursor cursor;
    std::vector<TreeNode>* list;  // a list's level: the nodes decoded so far
    TreeNode* node;               // a node's level: the node being filled
  };
  std::vector<Level> levels;
  // Starts decoding `list_value` into `target`: a new list sized for its items, so the
  // nodes in it stay in place while their children are decoded.
  auto open_list = [&](json::Value list_value, std::optional<std::vector<TreeNode>>& target) {
    auto is_array = json::ExpectArray(list_value, "[]TreeNode");
    if (!is_array) return Status(Fail(is_array.error()));
    if (!*is_array) {
      target.reset();
      return Status();
    }
    std::vector<TreeNode>& list = target.emplace();
    list.reserve(list_value.Size());
    levels.push_back({json::Cursor(list_value), &list, nullptr});
    return Status();
  };
  OVL_TRY(open_list(value, out));
  while (!levels.empty()) {
    Level& level = levels.back();
    std::string_view key;
    json::Value item;
    if (!level.cursor.Next(key, item)) {
      levels.pop_back();
      continue;
    }
    if (level.list != nullptr) {
      TreeNode& node = level.list->emplace_back();
      auto is_object = json::ExpectObject(item, "TreeNode");
      if (!is_object) return Fail(is_object.error());
      if (*is_object) levels.push_back({json::Cursor(item), nullptr, &node});
      continue;
    }
    TreeNode& node = *level.node;
    switch (json::MatchField(key, kTreeNodeNames)) {
      case 0:
        OVL_TRY(json::ReadString(item, kTreeNodeNames[0], node.path));
        break;
      case 1:
        OVL_TRY(json::ReadInt64(item, kTreeNodeNames[1], node.count));
        break;
      case 2:
        OVL_TRY(open_list(item, node.children));
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Status Read(json::Value value, TreeNode& out) {
  auto is_object = json::ExpectObject(value, "TreeNode");
  if (!is_object) return Fail(is_object.error());
  if (!*is_object) return {};
  json::Cursor members(value);
  std::string_view key;
  json::Value item;
  while (members.Next(key, item)) {
    switch (json::MatchField(key, kTreeNodeNames)) {
      case 0:
        OVL_TRY(json::ReadString(item, kTreeNodeNames[0], out.path));
        break;
      case 1:
        OVL_TRY(json::ReadInt64(item, kTreeNodeNames[1], out.count));
        break;
      case 2:
        OVL_TRY(ReadTree(item, out.children));
        break;
      default:
        break;
    }
  }
  return {};
}

Status Read(json::Value value, Memory& out) {
  return json::DecodeRecord<Memory>(value, "Memory", kMemoryFields, out);
}

Status Read(json::Value value, std::optional<std::vector<TreeNode>>& out) {
  return ReadTree(value, out);
}

Status Read(json::Value value, std::optional<std::vector<Memory>>& out) {
  return ReadList(value, "[]Memory", out);
}

// ---------------------------------------------------------------------------------------
// Pull decoding

namespace {

using json::PullReader;
using Kind = PullReader::Kind;

constexpr std::string_view kMemoryNames[] = {"id",         "content",    "source", "provenance",
                                             "created_at", "importance", "paths",  "tags"};

// json::MatchField, with the usual case (a name spelled exactly) compared inline.
template <size_t N>
int MatchName(std::string_view key, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (name.size() != key.size()) continue;
    size_t at = 0;
    while (at < key.size() && key[at] == name[at]) ++at;
    if (at == key.size()) return static_cast<int>(i);
  }
  return json::MatchField(key, names);
}

// The index in `names` of the next member of an open object, -1 for a name that is not
// there, -2 at the closing brace or on failure. The member at `expected` is the one that
// usually comes next: in a compact answer it is recognised by its quoted name (`quoted`,
// in the order of `names`) alone.
template <size_t N>
int NextField(PullReader& r, const std::string_view (&names)[N],
              const std::string_view (&quoted)[N], size_t expected) {
  if (expected < N && r.TryMember(quoted[expected])) return static_cast<int>(expected);
  std::string_view key;
  if (!r.NextMember(key)) return -2;
  return MatchName(key, names);
}

constexpr std::string_view kQuotedMemoryNames[] = {
    R"("id":)",         R"("content":)",    R"("source":)", R"("provenance":)",
    R"("created_at":)", R"("importance":)", R"("paths":)",  R"("tags":)"};
constexpr std::string_view kQuotedTreeNodeNames[] = {R"("path":)", R"("count":)", R"("children":)"};

// Whether `text` holds `literal` at `at`.
bool LiteralAt(std::string_view text, size_t at, std::string_view literal) {
  return at <= text.size() && text.size() - at >= literal.size() &&
         std::memcmp(text.data() + at, literal.data(), literal.size()) == 0;
}

// A leaf node as compact answers write it, {"path":"...","count":N,"children":null}, with
// a path without escapes and a count of up to 18 digits: its length at the start of
// `text`, its path and its count; 0 when `text` does not start with one. Nearly every node
// of a tree is such a leaf; anything else is read member by member.
size_t MatchLeaf(std::string_view text, std::string_view& path, int64_t& count) {
  constexpr std::string_view kStart = R"({"path":")";
  constexpr std::string_view kCount = R"(","count":)";
  constexpr std::string_view kEnd = R"(,"children":null})";
  if (!LiteralAt(text, 0, kStart)) return 0;
  const size_t stop = json::FindStop<json::StopAlso::kControls, '"', '\\'>(text, kStart.size());
  if (!LiteralAt(text, stop, kCount)) return 0;
  size_t at = stop + kCount.size();
  const size_t first = at;
  int64_t value = 0;
  while (at < text.size() && at - first < 18 && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + (text[at++] - '0');
  // No digits, a leading zero, or more than 18 digits: read the usual way.
  if (at == first || (text[first] == '0' && at - first > 1) || !LiteralAt(text, at, kEnd)) return 0;
  path = text.substr(kStart.size(), stop - kStart.size());
  count = value;
  return at + kEnd.size();
}

class NoMemories final : public MemoryVisitor {
  void Begin(bool) override {}
  void Visit(const Memory&) override {}
  void End(bool) override {}
};

class NoTree final : public TreeVisitor {
  void Begin(bool) override {}
  void OpenNode(std::string_view, int64_t, size_t) override {}
  void OpenChildren() override {}
  void CloseChildren() override {}
  void CloseNode(bool) override {}
  void End(bool) override {}
};

// A text member: a string replaces it, null leaves it as it is. Without kKeep the text is
// only checked, as when an answer is checked whole before it is visited.
template <bool kKeep>
bool PullString(PullReader& r, std::string& out) {
  if (r.Peek() == Kind::kNull) return r.Null();
  if constexpr (!kKeep) {
    return r.SkipString();
  } else {
    std::string_view text;
    if (!r.String(text)) return false;
    out.assign(text);
    return true;
  }
}

// A list of texts: null makes it absent, a null item is an empty text.
template <bool kKeep>
bool PullStrings(PullReader& r, std::optional<std::vector<std::string>>& out) {
  if (r.Peek() == Kind::kNull) {
    out.reset();
    return r.Null();
  }
  if (!r.BeginArray()) return false;
  std::vector<std::string>* items = kKeep ? &out.emplace() : nullptr;
  while (r.NextItem()) {
    if (r.Peek() == Kind::kNull) {
      if (!r.Null()) return false;
      if (kKeep) items->emplace_back();
    } else if (!kKeep) {
      if (!r.SkipString()) return false;
    } else {
      std::string_view text;
      if (!r.String(text)) return false;
      items->emplace_back(text);
    }
  }
  return !r.failed();
}

// One memory object into `m`, which is emptied first (its buffers kept for the next one).
// Without kKeep the object is only checked and `m` keeps no texts but, with kKeepId, its id.
template <bool kKeep, bool kKeepId = kKeep>
bool PullMemory(PullReader& r, Memory& m) {
  m.id.clear();
  m.content.clear();
  m.source.clear();
  m.provenance.reset();
  m.created_at.clear();
  m.importance = 0;
  m.paths.reset();
  m.tags.reset();
  if (!r.BeginObject()) return false;
  for (size_t expected = 0;;) {
    const int field = NextField(r, kMemoryNames, kQuotedMemoryNames, expected);
    if (field == -2) break;
    expected = static_cast<size_t>(field + 1);
    bool ok = false;
    switch (field) {
      case 0:
        ok = PullString<kKeepId>(r, m.id);
        break;
      case 1:
        ok = PullString<kKeep>(r, m.content);
        break;
      case 2:
        ok = PullString<kKeep>(r, m.source);
        break;
      case 3:
        if (r.Peek() == Kind::kNull) {
          m.provenance.reset();
          ok = r.Null();
        } else if (!kKeep) {
          ok = r.SkipString();
        } else {
          std::string_view text;
          ok = r.String(text);
          if (ok) m.provenance.emplace(text);
        }
        break;
      case 4:
        ok = PullString<kKeep>(r, m.created_at);
        break;
      case 5:
        ok = r.Peek() == Kind::kNull ? r.Null() : r.Double(m.importance);
        break;
      case 6:
        ok = PullStrings<kKeep>(r, m.paths);
        break;
      case 7:
        ok = PullStrings<kKeep>(r, m.tags);
        break;
      default:
        ok = r.Skip();
        break;
    }
    if (!ok) return false;
  }
  return !r.failed();
}

// The start of a list answer: null is told to `visit` as an absent list (`open` false); an
// array is opened and told (`open` true). False for anything else.
template <class Visitor>
bool PullListStart(PullReader& r, Visitor& visit, bool& open) {
  switch (r.Peek()) {
    case Kind::kNull:
      if (!r.Null()) return false;
      visit.Begin(false);
      visit.End(false);
      return true;
    case Kind::kArray:
      if (!r.BeginArray()) return false;
      visit.Begin(true);
      open = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PullMemories(std::string_view text, MemoryVisitor* visit) {
  NoMemories none;
  MemoryVisitor& v = visit != nullptr ? *visit : none;
  PullReader r(text);
  bool open = false;
  if (!PullListStart(r, v, open)) return false;
  if (!open) return true;
  Memory m;
  while (r.NextItem()) {
    if (r.Peek() == Kind::kNull) {
      if (!r.Null()) return false;
      v.Visit(Memory{});
      continue;
    }
    if (!(visit != nullptr ? PullMemory<true>(r, m) : PullMemory<false>(r, m))) return false;
    v.Visit(m);
  }
  if (r.failed()) return false;
  v.End(true);
  return true;
}

bool PullMemoryAnswer(std::string_view text, Memory& out, PullTexts texts) {
  PullReader r(text);
  if (r.Peek() != Kind::kObject) return false;
  return texts == PullTexts::kId ? PullMemory<false, true>(r, out) : PullMemory<true>(r, out);
}

bool PullTree(std::string_view text, TreeVisitor* visit) {
  NoTree none;
  TreeVisitor& v = visit != nullptr ? *visit : none;
  PullReader r(text);
  bool open = false;
  if (!PullListStart(r, v, open)) return false;
  if (!open) return true;
  // The nodes being read, outermost first; each is told to the visitor when its children
  // begin, or at its end when it has none, so its path and count must come first.
  struct Open {
    // The path, in the answer's text, or in `copy` when it had escapes.
    std::string_view path;
    std::string copy;
    bool copied = false;
    int64_t count = 0;
    bool told = false;
    bool had_children = false;
    size_t expected = 0;  // the member that usually comes next
    std::string_view Path() const { return copied ? std::string_view(copy) : path; }
  };
  std::vector<Open> nodes;
  size_t depth = 0;  // nodes open; the reused entries of `nodes` beyond it keep their buffers
  bool in_list = true;
  for (;;) {
    if (in_list) {
      if (!r.NextItem()) {
        if (r.failed()) return false;
        if (depth == 0) {
          v.End(true);
          return true;
        }
        v.CloseChildren();
        in_list = false;  // back in the node these children belong to
        continue;
      }
      std::string_view leaf_path;
      int64_t leaf_count = 0;
      if (const size_t n = MatchLeaf(r.Ahead(), leaf_path, leaf_count);
          n != 0 && r.SkipRecognised(n)) {
        v.Leaf(leaf_path, leaf_count, depth);
        continue;
      }
      const Kind kind = r.Peek();
      if (kind == Kind::kNull) {
        if (!r.Null()) return false;
        v.OpenNode("", 0, depth);
        v.CloseNode(false);
        continue;
      }
      if (kind != Kind::kObject || !r.BeginObject()) return false;
      if (nodes.size() == depth) nodes.emplace_back();
      Open& fresh = nodes[depth++];
      fresh.path = {};
      fresh.copied = false;
      fresh.count = 0;
      fresh.told = false;
      fresh.had_children = false;
      fresh.expected = 0;
      in_list = false;
      continue;
    }
    Open& node = nodes[depth - 1];
    const int field = NextField(r, kTreeNodeNames, kQuotedTreeNodeNames, node.expected);
    if (field == -2) {
      if (r.failed()) return false;
      if (!node.told) v.OpenNode(node.Path(), node.count, depth - 1);
      v.CloseNode(node.had_children);
      --depth;
      in_list = true;
      continue;
    }
    node.expected = static_cast<size_t>(field + 1);
    if (field >= 0 && node.told) return false;  // path, count or children again after children
    bool ok = false;
    switch (field) {
      case 0: {
        std::string_view path;
        if (r.Peek() == Kind::kNull) {
          ok = r.Null();
        } else if ((ok = r.String(path))) {
          node.copied = !r.InText(path);
          if (node.copied) node.copy.assign(path);
          node.path = path;
        }
        break;
      }
      case 1:
        ok = r.Peek() == Kind::kNull ? r.Null() : r.Int64(node.count);
        break;
      case 2:
        node.told = true;
        v.OpenNode(node.Path(), node.count, depth - 1);
        if (r.Peek() == Kind::kNull) {
          ok = r.Null();
        } else if (r.BeginArray()) {
          node.had_children = true;
          v.OpenChildren();
          in_list = true;
          ok = true;
        }
        break;
      default:
        ok = r.Skip();
        break;
    }
    if (!ok) return false;
  }
}

void VisitMemories(const std::optional<std::vector<Memory>>& memories, MemoryVisitor& visit) {
  visit.Begin(memories.has_value());
  if (memories) {
    for (const Memory& m : *memories) visit.Visit(m);
  }
  visit.End(memories.has_value());
}

void VisitTree(const std::optional<std::vector<TreeNode>>& nodes, TreeVisitor& visit) {
  visit.Begin(nodes.has_value());
  if (!nodes) {
    visit.End(false);
    return;
  }
  struct Level {
    const std::vector<TreeNode>* nodes;
    size_t next;
  };
  std::vector<Level> levels = {{&*nodes, 0}};
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.nodes->size()) {
      levels.pop_back();
      if (levels.empty()) break;
      visit.CloseChildren();
      visit.CloseNode(true);
      continue;
    }
    const TreeNode& node = (*level.nodes)[level.next++];
    visit.OpenNode(node.path, node.count, levels.size() - 1);
    if (node.children) {
      visit.OpenChildren();
      levels.push_back({&*node.children, 0});
    } else {
      visit.CloseNode(false);
    }
  }
  visit.End(true);
}

bool MemoryListReader::Stop(std::string why) {
  error_ = std::move(why);
  state_ = State::kFailed;
  return false;
}

bool MemoryListReader::EndItem() {
  Memory memory;
  if (!(json::IsValidUTF8(item_) && PullMemoryAnswer(item_, memory))) {
    // The document parser decides, and says why.
    memory = Memory{};
    auto doc = json::ParseWhole(item_);
    if (!doc) return Stop("memory " + std::to_string(items_) + ": " + doc.error().message());
    if (auto read = Read(doc->root(), memory); !read)
      return Stop("memory " + std::to_string(items_) + ": " + read.error().message());
  }
  visit_.Visit(memory);
  ++items_;
  item_.clear();
  state_ = State::kAfter;
  return true;
}

bool MemoryListReader::Take(std::string_view piece) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::kStart:
        if (blank(c)) break;
        if (c == '[') {
          visit_.Begin(true);
          state_ = State::kFirst;
        } else if (c == 'n') {
          item_.assign(1, c);
          state_ = State::kNull;
        } else {
          return Stop("not a list");
        }
        break;
      case State::kNull:
        item_.push_back(c);
        if (!std::string_view("null").starts_with(item_)) return Stop("not a list");
        if (item_.size() == 4) {
          item_.clear();
          visit_.Begin(false);
          visit_.End(false);
          state_ = State::kEnd;
        }
        break;
      case State::kFirst:
      case State::kBefore:
        if (blank(c)) break;
        if (c == ']' && state_ == State::kFirst) {
          visit_.End(true);
          state_ = State::kEnd;
        } else if (c == 'n') {
          item_.assign(1, c);
          state_ = State::kNullItem;
        } else if (c == '{') {
          item_.assign(1, c);
          depth_ = 1;
          in_string_ = false;
          escaped_ = false;
          state_ = State::kInItem;
        } else {
          return Stop("memory " + std::to_string(items_) + ": not an object");
        }
        break;
      case State::kInItem: {
        // The rest of the item within this piece, up to where it may end, in one go.
        size_t end = i;
        bool whole = false;
        for (; end < piece.size(); ++end) {
          const char d = piece[end];
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (d == '\\') {
              escaped_ = true;
            } else if (d == '"') {
              in_string_ = false;
            }
          } else if (d == '"') {
            in_string_ = true;
          } else if (d == '{' || d == '[') {
            ++depth_;
          } else if ((d == '}' || d == ']') && --depth_ == 0) {
            whole = true;
            break;
          }
        }
        if (whole) {
          item_.append(piece.substr(i, end + 1 - i));
          i = end;
          if (!EndItem()) return false;
        } else {
          item_.append(piece.substr(i));
          i = piece.size();
        }
        break;
      }
      case State::kNullItem:
        item_.push_back(c);
        if (!std::string_view("null").starts_with(item_))
          return Stop("memory " + std::to_string(items_) + ": not an object");
        if (item_.size() == 4 && !EndItem()) return false;
        break;
      case State::kAfter:
        if (blank(c)) break;
        if (c == ',') {
          state_ = State::kBefore;
        } else if (c == ']') {
          visit_.End(true);
          state_ = State::kEnd;
        } else {
          return Stop("after memory " + std::to_string(items_ - 1) + ": neither , nor ]");
        }
        break;
      case State::kEnd:
        return true;
      case State::kFailed:
        return false;
    }
  }
  return true;
}

Status MemoryListReader::Finish() {
  if (state_ == State::kFailed) return ovl::Fail(error_);
  if (state_ != State::kEnd) return ovl::Fail("the list ends early");
  return {};
}

}  // namespace ovl::api
