#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ovl::api {

// One node of the tree of paths. A tree may be thousands of levels deep: copying and
// destroying one walk it with a stack of their own instead of recursing per level.
struct TreeNode {
  std::string path;                               // "path"
  int64_t count = 0;                              // "count"
  std::optional<std::vector<TreeNode>> children;  // "children", may be absent

  TreeNode() = default;
  TreeNode(const TreeNode& other);
  TreeNode(TreeNode&&) noexcept = default;
  TreeNode& operator=(const TreeNode& other);
  TreeNode& operator=(TreeNode&&) noexcept = default;
  ~TreeNode();
};

// One stored memory as the service returns it.
struct Memory {
  std::string id;                                 // "id"
  std::string content;                            // "content"
  std::string source;                             // "source"
  std::optional<std::string> provenance;          // "provenance", may be absent
  std::string created_at;                         // "created_at", never parsed
  double importance = 0;                          // "importance"
  std::optional<std::vector<std::string>> paths;  // "paths", may be absent
  std::optional<std::vector<std::string>> tags;   // "tags", may be absent
};

// The body of Store.
struct StoreRequest {
  std::string content;
  std::optional<std::vector<std::string>> paths;  // absent is written as null
  std::optional<std::vector<std::string>> tags;   // left out when absent or empty
  std::string source;                             // left out when empty
  std::optional<std::string> provenance;          // left out when absent
  std::optional<double> importance;               // left out when absent
};

// The body of Link.
struct LinkRequest {
  std::string path;
};

// Writers: every member in record order; absent values as null.
void Write(json::Writer& w, const TreeNode& node);
void Write(json::Writer& w, const Memory& memory);
void Write(json::Writer& w, const StoreRequest& request);
void Write(json::Writer& w, const LinkRequest& request);
// A list, or null when absent.
void Write(json::Writer& w, const std::optional<std::vector<TreeNode>>& nodes);
void Write(json::Writer& w, const std::optional<std::vector<Memory>>& memories);

// Readers: members matched exactly, else case-insensitively; unknown members ignored.
Status Read(json::Value value, TreeNode& out);
Status Read(json::Value value, Memory& out);
// A JSON array (or null, giving an absent list).
Status Read(json::Value value, std::optional<std::vector<TreeNode>>& out);
Status Read(json::Value value, std::optional<std::vector<Memory>>& out);

}  // namespace ovl::api
