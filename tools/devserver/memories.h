#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"

// The stand-in memory service's store: memories in insertion order, with the queries the
// service answers. Not thread-safe: the server serialises calls.
namespace ovl::devserver {

class MemoryStore {
 public:
  // Keeps `request` as a new memory with the given id and creation time. Absent lists are
  // kept as empty ones and an absent importance as 0.
  const api::Memory& Add(const api::StoreRequest& request, std::string id, std::string created_at);

  // Memories whose content, tags or paths contain `query`, without regard to case.
  std::vector<api::Memory> Search(std::string_view query) const;
  // Memories filed under exactly `path`.
  std::vector<api::Memory> AtPath(std::string_view path) const;
  // Memories filed under `path` or below it ("a" covers "a" and "a/b", not "ab"). Slashes at
  // the end of `path` are ignored; an empty path covers every memory that has a path.
  std::vector<api::Memory> Subtree(std::string_view path) const;
  // One node per path segment, with the number of memories at or below it, children nested
  // and every level sorted by path. Empty segments ("a//b", "/a") are skipped. Nodes deeper
  // than kMaxTreeDepth levels are left out (their memories still count above them): every
  // node carries its whole path, so the answer grows with the square of the depth, and a
  // client reading JSON nested up to 10,000 levels (two per tree level) could not read more.
  std::vector<api::TreeNode> Tree() const;
  static constexpr size_t kMaxTreeDepth = 5000;

  // Adds `path` to the memory's paths (nothing when it is already there). False for an
  // unknown id.
  bool Link(std::string_view id, const std::string& path);
  // False for an unknown id.
  bool Remove(std::string_view id);
  // nullptr for an unknown id.
  const api::Memory* Find(std::string_view id) const;

  const std::vector<api::Memory>& all() const { return memories_; }
  void Replace(std::vector<api::Memory> memories) { memories_ = std::move(memories); }

 private:
  std::vector<api::Memory> memories_;
};

}  // namespace ovl::devserver
