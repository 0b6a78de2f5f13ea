#include "devserver/memories.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"

namespace ovl::devserver {
namespace {

const std::vector<std::string>& PathsOf(const api::Memory& m) {
  static const std::vector<std::string> kNone;
  return m.paths ? *m.paths : kNone;
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Branch {
  std::set<size_t> members;  // indexes of the memories at or below
  std::map<std::string, Branch> children;
};

std::vector<api::TreeNode> ToNodes(const std::map<std::string, Branch>& level,
                                   const std::string& prefix) {
  std::vector<api::TreeNode> nodes;
  for (const auto& [segment, branch] : level) {
    api::TreeNode node;
    node.path = prefix.empty() ? segment : prefix + "/" + segment;
    node.count = static_cast<int64_t>(branch.members.size());
    if (!branch.children.empty()) node.children = ToNodes(branch.children, node.path);
    nodes.push_back(std::move(node));
  }
  // Sibling paths share their prefix, so ordering by segment is ordering by path.
  return nodes;
}

}  // namespace

const api::Memory& MemoryStore::Add(const api::StoreRequest& request, std::string id,
                                    std::string created_at) {
  api::Memory m;
  m.id = std::move(id);
  m.content = request.content;
  m.source = request.source;
  m.provenance = request.provenance;
  m.created_at = std::move(created_at);
  m.importance = request.importance.value_or(0);
  m.paths = request.paths.value_or(std::vector<std::string>{});
  m.tags = request.tags.value_or(std::vector<std::string>{});
  memories_.push_back(std::move(m));
  return memories_.back();
}

std::vector<api::Memory> MemoryStore::Search(std::string_view query) const {
  const std::string needle = text::ToLower(query);
  auto contains = [&needle](std::string_view hay) {
    return text::ToLower(hay).find(needle) != std::string::npos;
  };
  std::vector<api::Memory> out;
  for (const api::Memory& m : memories_) {
    const bool hit = contains(m.content) || (m.tags && std::ranges::any_of(*m.tags, contains)) ||
                     std::ranges::any_of(PathsOf(m), contains);
    if (hit) out.push_back(m);
  }
  return out;
}

std::vector<api::Memory> MemoryStore::AtPath(std::string_view path) const {
  std::vector<api::Memory> out;
  for (const api::Memory& m : memories_) {
    if (std::ranges::find(PathsOf(m), path) != PathsOf(m).end()) out.push_back(m);
  }
  return out;
}

std::vector<api::Memory> MemoryStore::Subtree(std::string_view path) const {
  while (path.ends_with('/')) path.remove_suffix(1);
  auto under = [path](std::string_view p) {
    if (path.empty()) return true;
    return p == path || (p.starts_with(path) && p.size() > path.size() && p[path.size()] == '/');
  };
  std::vector<api::Memory> out;
  for (const api::Memory& m : memories_) {
    if (std::ranges::any_of(PathsOf(m), under)) out.push_back(m);
  }
  return out;
}

std::vector<api::TreeNode> MemoryStore::Tree() const {
  std::map<std::string, Branch> root;
  for (size_t i = 0; i < memories_.size(); ++i) {
    for (const std::string& path : PathsOf(memories_[i])) {
      std::map<std::string, Branch>* level = &root;
      for (const std::string& segment : Segments(path)) {
        Branch& branch = (*level)[segment];
        branch.members.insert(i);
        level = &branch.children;
      }
    }
  }
  return ToNodes(root, "");
}

bool MemoryStore::Link(std::string_view id, const std::string& path) {
  for (api::Memory& m : memories_) {
    if (m.id != id) continue;
    if (!m.paths) m.paths.emplace();
    if (std::ranges::find(*m.paths, path) == m.paths->end()) m.paths->push_back(path);
    return true;
  }
  return false;
}

bool MemoryStore::Remove(std::string_view id) {
  return std::erase_if(memories_, [id](const api::Memory& m) { return m.id == id; }) > 0;
}

const api::Memory* MemoryStore::Find(std::string_view id) const {
  for (const api::Memory& m : memories_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace ovl::devserver
