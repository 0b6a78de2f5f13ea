#include "api/records.h"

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

}  // namespace ovl::api
