#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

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
// The body Client::Store sends for `request`: the request written compact.
std::string WriteStoreBody(const StoreRequest& request);
// A list, or null when absent.
void Write(json::Writer& w, const std::optional<std::vector<TreeNode>>& nodes);
void Write(json::Writer& w, const std::optional<std::vector<Memory>>& memories);

// Readers: members matched exactly, else case-insensitively; unknown members ignored.
Status Read(json::Value value, TreeNode& out);
Status Read(json::Value value, Memory& out);
// A JSON array (or null, giving an absent list).
Status Read(json::Value value, std::optional<std::vector<TreeNode>>& out);
Status Read(json::Value value, std::optional<std::vector<Memory>>& out);

// ---------------------------------------------------------------------------------------
// Lists taken one record at a time, for answers too large to keep decoded beside their text.

// Receives a list of memories: Begin, then Visit for each memory in order, then End.
// `present` is false when the answer was null (no list).
class MemoryVisitor {
 public:
  virtual ~MemoryVisitor() = default;
  virtual void Begin(bool present) = 0;
  virtual void Visit(const Memory& memory) = 0;
  virtual void End(bool present) = 0;
};

// Receives a tree depth first, in document order: Begin; for each node OpenNode (depth 0 in
// the top list), then, when its children are a list, OpenChildren, the children's nodes and
// CloseChildren; then CloseNode (`had_children` false when they were absent); End last.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  virtual void Begin(bool present) = 0;
  virtual void OpenNode(std::string_view path, int64_t count, size_t depth) = 0;
  virtual void OpenChildren() = 0;
  virtual void CloseChildren() = 0;
  virtual void CloseNode(bool had_children) = 0;
  virtual void End(bool present) = 0;
  // A node without children (null or absent): OpenNode and CloseNode(false), unless the
  // visitor has a shorter way for the usual leaf.
  virtual void Leaf(std::string_view path, int64_t count, size_t depth) {
    OpenNode(path, count, depth);
    CloseNode(false);
  }
};

// Decode a list answer straight from its text with json::PullReader, giving each record
// to `visit` (nullptr: only check) as the readers above would decode it. False, with
// possibly some records visited, when the text is not one the pull reader takes as it
// stands or a node's path or count comes after its children: the text must then be
// decoded with Read, whose messages are the reference. `text` must be valid UTF-8.
bool PullMemories(std::string_view text, MemoryVisitor* visit);
bool PullTree(std::string_view text, TreeVisitor* visit);

// Which texts the pull decoding of a memory keeps: all, or the id alone (the others are
// checked all the same, and left empty).
enum class PullTexts { kAll, kId };
// One memory answer (an object) into `out`, with the same rules.
bool PullMemoryAnswer(std::string_view text, Memory& out, PullTexts texts = PullTexts::kAll);

// Decodes a list of memories from its text given piece by piece, as an answer arrives: each
// memory is decoded (as Read would) and given to the visitor as soon as its text is whole,
// and no more of the text is kept than the memory being read. The visits come before the
// end of the text is known to be right: they count only when Finish succeeds. As when the
// text is decoded whole, only its first value is read: what follows the list is not.
class MemoryListReader {
 public:
  explicit MemoryListReader(MemoryVisitor& visit) : visit_(visit) {}
  // Takes the next piece of the text; false once the text is known not to be a list of
  // memories (Finish then says why).
  bool Take(std::string_view piece);
  // The whole text was given: fails unless it was one list of memories (or null).
  Status Finish();
  // Whether the text was found not to be a list of memories.
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kStart, kNull, kFirst, kBefore, kInItem, kNullItem, kAfter, kEnd, kFailed };
  bool Stop(std::string why);
  bool EndItem();

  MemoryVisitor& visit_;
  State state_ = State::kStart;
  std::string item_;  // the text of the memory being read (or of the null)
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  int64_t items_ = 0;
  std::string error_;
};

// The same visits over decoded lists.
void VisitMemories(const std::optional<std::vector<Memory>>& memories, MemoryVisitor& visit);
void VisitTree(const std::optional<std::vector<TreeNode>>& nodes, TreeVisitor& visit);

}  // namespace ovl::api
