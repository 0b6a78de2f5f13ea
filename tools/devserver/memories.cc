#include "devserver/memories.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/text.h"

namespace ovl::devserver {
namespace {

const std::vector<std::string>& PathsOf(const api::Memory& m) {
  static const std::vector<std::string> kNone;
  return m.paths ? *m.paths : kNone;
}

// One node of the tree being built. The nodes live in one array and refer to their children
// by index, so neither building nor dropping the tree recurses, and a node keeps only its
// own segment (a view into a stored path), not its whole path.
struct Branch {
  std::string_view segment;
  int64_t count = 0;                            // memories at or below
  size_t last_member = SIZE_MAX;                // the memory counted last
  std::map<std::string_view, size_t> children;  // by segment: index into the array
};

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
  std::vector<Branch> branches(1);  // [0] is the root
  for (size_t i = 0; i < memories_.size(); ++i) {
    for (const std::string& path : PathsOf(memories_[i])) {
      size_t at = 0;
      for (std::string_view rest = path; !rest.empty();) {
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty()) continue;
        auto [child, added] = branches[at].children.try_emplace(segment, branches.size());
        const size_t next = child->second;
        if (added) branches.emplace_back().segment = segment;
        Branch& branch = branches[next];
        if (branch.last_member != i) {
          branch.last_member = i;
          ++branch.count;
        }
        at = next;
      }
    }
  }

  // Depth first with a stack of open levels; `path` holds the path of the node being
  // written, each level remembering the length of its parent's path. Sibling paths share
  // their prefix, so ordering by segment is ordering by path.
  struct Level {
    const Branch* branch;
    std::map<std::string_view, size_t>::const_iterator next;
    std::vector<api::TreeNode>* nodes;  // sized up front: addresses stay put
    size_t filled;
    size_t prefix_size;
  };
  std::vector<api::TreeNode> top(branches[0].children.size());
  std::vector<Level> levels = {{&branches[0], branches[0].children.begin(), &top, 0, 0}};
  std::string path;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.branch->children.end()) {
      levels.pop_back();
      continue;
    }
    const Branch& branch = branches[level.next->second];
    ++level.next;
    api::TreeNode& node = (*level.nodes)[level.filled++];
    path.resize(level.prefix_size);
    if (!path.empty()) path += '/';
    path += branch.segment;
    node.path = path;
    node.count = branch.count;
    if (!branch.children.empty() && levels.size() < kMaxTreeDepth) {
      node.children.emplace(branch.children.size());
      levels.push_back({&branch, branch.children.begin(), &*node.children, 0, path.size()});
    }
  }
  return top;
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
