#include "api/records.h"

#include <array>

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
Status ReadList(json::Element value, std::string_view what, std::optional<std::vector<T>>& out) {
  auto is_array = json::ExpectArray(value, what);
  if (!is_array) return Fail(is_array.error());
  if (!*is_array) {
    out.reset();
    return {};
  }
  std::vector<T> items;
  for (json::Element item : json::Items(value)) {
    T record;
    OVL_TRY(Read(item, record));
    items.push_back(std::move(record));
  }
  out = std::move(items);
  return {};
}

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

Status Read(json::Element value, TreeNode& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"path", "count", "children"};
  return json::DecodeFields(value, "TreeNode", kNames, [&](size_t i, json::Element v) {
    switch (i) {
      case 0:
        return json::ReadString(v, kNames[i], out.path);
      case 1:
        return json::ReadInt64(v, kNames[i], out.count);
      default:
        return Read(v, out.children);
    }
  });
}

Status Read(json::Element value, Memory& out) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "id", "content", "source", "provenance", "created_at", "importance", "paths", "tags"};
  return json::DecodeFields(value, "Memory", kNames, [&](size_t i, json::Element v) {
    switch (i) {
      case 0:
        return json::ReadString(v, kNames[i], out.id);
      case 1:
        return json::ReadString(v, kNames[i], out.content);
      case 2:
        return json::ReadString(v, kNames[i], out.source);
      case 3:
        return json::ReadOptionalString(v, kNames[i], out.provenance);
      case 4:
        return json::ReadString(v, kNames[i], out.created_at);
      case 5:
        return json::ReadDouble(v, kNames[i], out.importance);
      case 6:
        return json::ReadStringList(v, kNames[i], out.paths);
      default:
        return json::ReadStringList(v, kNames[i], out.tags);
    }
  });
}

Status Read(json::Element value, std::optional<std::vector<TreeNode>>& out) {
  return ReadList(value, "[]TreeNode", out);
}

Status Read(json::Element value, std::optional<std::vector<Memory>>& out) {
  return ReadList(value, "[]Memory", out);
}

}  // namespace ovl::api
