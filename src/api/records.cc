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

constexpr json::Field<TreeNode> kTreeNodeFields[] = {
    json::Bind<&TreeNode::path>("path"),
    json::Bind<&TreeNode::count>("count"),
    {"children",
     [](json::Value v, std::string_view, TreeNode& node) { return Read(v, node.children); }},
};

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
  w.BeginArray();
  for (const TreeNode& node : *nodes) Write(w, node);
  w.EndArray();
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

Status Read(json::Value value, TreeNode& out) {
  return json::DecodeRecord<TreeNode>(value, "TreeNode", kTreeNodeFields, out);
}

Status Read(json::Value value, Memory& out) {
  return json::DecodeRecord<Memory>(value, "Memory", kMemoryFields, out);
}

Status Read(json::Value value, std::optional<std::vector<TreeNode>>& out) {
  return ReadList(value, "[]TreeNode", out);
}

Status Read(json::Value value, std::optional<std::vector<Memory>>& out) {
  return ReadList(value, "[]Memory", out);
}

}  // namespace ovl::api
