// The tool table of `ovr mcp` and the calls: arguments checked as the commands check their
// flags, one request of the memory service, and a result held within the byte budget.
#include "mcp/tools.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "json/writer.h"

namespace ovl::mcp {

namespace {

// Search, fetch and subtree take pages of the service's list.
constexpr int64_t kMaxLimit = 100;
// Used by CallTool when a call gives no limit. The schema text in kPageProperties states this
// number and kMaxLimit as literals, so a change here has to be made there too.
constexpr int64_t kDefaultLimit = 20;

// The schema pieces the tools share.
constexpr std::string_view kMemorySchema = R"({
  "type": "object",
  "properties": {
    "id": {"type": "string"},
    "content": {"type": "string"},
    "source": {"type": "string"},
    "provenance": {"type": ["string", "null"]},
    "created_at": {"type": "string"},
    "importance": {"type": "number"},
    "paths": {"type": ["array", "null"], "items": {"type": "string"}},
    "tags": {"type": ["array", "null"], "items": {"type": "string"}},
    "content_truncated": {"type": "boolean",
      "description": "Present and true when the content was cut to fit the result"}
  },
  "required": ["id", "content"]
})";

// A fragment rather than a JSON value: it goes in after the comma that ends the previous property,
// so it must have no comma at its own end.
constexpr std::string_view kPageProperties = R"(
    "limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 20,
      "description": "Most memories to return, from 1 to 100"},
    "offset": {"type": "integer", "minimum": 0, "default": 0,
      "description": "Memories to skip: next_offset of an earlier call"})";

// The output of the three list tools; @MEMORY@ stands for kMemorySchema.
constexpr std::string_view kListOutput = R"({
  "type": "object",
  "properties": {
    "memories": {"type": "array", "items": @MEMORY@},
    "total": {"type": "integer", "description": "Memories the service found"},
    "offset": {"type": "integer"},
    "truncated": {"type": "boolean",
      "description": "True when the result's size limit cut the page short"},
    "next_offset": {"type": "integer",
      "description": "Present when more memories follow: the offset to ask for next"}
  },
  "required": ["memories", "total", "offset", "truncated"]
})";

// BuildToolsJSON takes off the closing brace and goes on with a comma and the title, so an
// annotations text must be an object with at least one member.
constexpr std::string_view kReadOnly =
    R"({"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, )"
    R"("openWorldHint": false})";

// The texts are kept as written, marks and line breaks included; Compact turns the three JSON ones
// into their final form.
struct ToolText {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view input;   // JSON; @PAGE@ stands for kPageProperties
  std::string_view output;  // JSON; @LIST@ for kListOutput, @MEMORY@ for kMemorySchema
  std::string_view annotations;
};

// The order here is the order in ToolsJSON. The names are compared as literals in ArgumentsOf,
// CheckArguments and CallTool, so a new or renamed tool has to be entered in those as well, and
// the properties of its input schema must agree with its list in ArgumentsOf.
constexpr std::array<ToolText, 7> kTools = {{
    {"list_tree", "List the memory tree",
     "The tree of paths under which memories are filed, with the number of memories at each "
     "node. Give path to see one branch and max_depth to limit the levels. A tree too large "
     "for one result loses its deepest levels first (truncated is then true, depth says how "
     "many levels are shown, and nodes whose children were left out say truncated): call "
     "again with path set to such a node's path to see below it.",
     R"({"type": "object",
  "properties": {
    "path": {"type": "string", "description": "Show only the branch at this path"},
    "max_depth": {"type": "integer", "minimum": 1, "maximum": 64,
      "description": "Levels to show; 1 shows the top level alone"}
  },
  "additionalProperties": false})",
     R"({"type": "object",
  "properties": {
    "nodes": {"type": "array", "items": {"$ref": "#/$defs/node"}},
    "truncated": {"type": "boolean"},
    "depth": {"type": "integer", "description": "Levels shown, when truncated"}
  },
  "required": ["nodes", "truncated"],
  "$defs": {"node": {"type": "object",
    "properties": {
      "path": {"type": "string"},
      "count": {"type": "integer"},
      "children": {"type": "array", "items": {"$ref": "#/$defs/node"}},
      "truncated": {"type": "boolean"}
    },
    "required": ["path", "count"]}}})",
     kReadOnly},
    {"search_memories", "Search memories",
     "Searches the memory store and returns the memories found, best first, a page at a time "
     "(limit, offset). When next_offset is present, more memories follow.",
     R"({"type": "object",
  "properties": {
    "query": {"type": "string", "description": "What to search for"},@PAGE@
  },
  "required": ["query"],
  "additionalProperties": false})",
     "@LIST@", kReadOnly},
    {"fetch_memories", "Fetch memories at a path",
     "Returns the memories filed at exactly this path, a page at a time (limit, offset).",
     R"({"type": "object",
  "properties": {
    "path": {"type": "string", "description": "A path such as projects/ovr"},@PAGE@
  },
  "required": ["path"],
  "additionalProperties": false})",
     "@LIST@", kReadOnly},
    {"fetch_subtree", "Fetch memories at a path and below",
     "Returns the memories filed at this path and at every path below it, a page at a time "
     "(limit, offset).",
     R"({"type": "object",
  "properties": {
    "path": {"type": "string", "description": "A path such as projects"},@PAGE@
  },
  "required": ["path"],
  "additionalProperties": false})",
     "@LIST@", kReadOnly},
    {"store_memory", "Store a memory",
     "Stores a new memory: a short text filed under one or more slash-separated paths, with "
     "optional tags, provenance (who recorded it) and importance (1 to 5). Returns the stored "
     "memory with its id.",
     R"({"type": "object",
  "properties": {
    "content": {"type": "string", "description": "Memory content"},
    "paths": {"type": "array", "items": {"type": "string"}, "minItems": 1,
      "description": "Memory paths"},
    "tags": {"type": "array", "items": {"type": "string"}, "description": "Memory tags"},
    "provenance": {"type": "string",
      "description": "Optional recording agent or provenance e.g. pi, claude-export"},
    "importance": {"type": "number", "description": "Optional base importance from 1 to 5"}
  },
  "required": ["content", "paths"],
  "additionalProperties": false})",
     R"({"type": "object", "properties": {"memory": @MEMORY@}, "required": ["memory"]})",
     R"({"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, )"
     R"("openWorldHint": false})"},
    {"link_memory", "Link a memory to another path",
     "Files an existing memory (by its id) under one more path as well.",
     R"({"type": "object",
  "properties": {
    "id": {"type": "string", "description": "Memory ID"},
    "path": {"type": "string", "description": "Path to link"}
  },
  "required": ["id", "path"],
  "additionalProperties": false})",
     R"({"type": "object",
  "properties": {"id": {"type": "string"}, "linked": {"type": "boolean"},
    "path": {"type": "string"}},
  "required": ["id", "linked", "path"]})",
     R"({"readOnlyHint": false, "destructiveHint": false, "idempotentHint": true, )"
     R"("openWorldHint": false})"},
    {"remove_memory", "Remove a memory", "Removes a memory (by its id) for good.",
     R"({"type": "object",
  "properties": {"id": {"type": "string", "description": "Memory ID to remove"}},
  "required": ["id"],
  "additionalProperties": false})",
     R"({"type": "object",
  "properties": {"id": {"type": "string"}, "removed": {"type": "boolean"}},
  "required": ["id", "removed"]})",
     R"({"readOnlyHint": false, "destructiveHint": true, "idempotentHint": true, )"
     R"("openWorldHint": false})"},
}};

// The search goes on behind the text just put in, so a mark inside `with` is not filled in by the
// same call and the loop ends even when `with` contains `mark`.
std::string Replace(std::string text, std::string_view mark, std::string_view with) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), with);
    at += with.size();
  }
  return text;
}

// A schema text with its marks filled in, as compact JSON.
std::string Compact(std::string_view text) {
  // @LIST@ has to go first: kListOutput itself contains @MEMORY@, which the next call then fills
  // in. The other way round, that mark would stay in the schema and the text would not parse.
  std::string filled = Replace(std::string(text), "@LIST@", kListOutput);
  filled = Replace(std::move(filled), "@MEMORY@", kMemorySchema);
  filled = Replace(std::move(filled), "@PAGE@", kPageProperties);
  // Parsing and writing back also drops the line breaks of the raw texts, since the answer that
  // carries the tool list is a single line.
  auto doc = json::ParseWhole(filled);
  // The texts are this file's own: a fault in one is caught by the tests.
  return doc ? json::ToString(doc->root()) : std::string("{}");
}

std::string BuildToolsJSON() {
  std::string out = "[";
  for (const ToolText& tool : kTools) {
    // Longer than the opening bracket means that a tool has been written already, so a comma is
    // due.
    if (out.size() > 1) out += ',';
    std::string head;
    json::Writer w(head, json::Layout::kCompact);
    w.BeginObject();
    w.Member("name", tool.name);
    w.Member("title", tool.title);
    w.Member("description", tool.description);
    w.EndObject();
    head.pop_back();  // the object goes on with the schemas
    out += head;
    out += ",\"inputSchema\":" + Compact(tool.input);
    out += ",\"outputSchema\":" + Compact(tool.output);
    std::string annotations = Compact(tool.annotations);
    // Takes off the closing brace of the annotations, so that the title can follow as one more
    // member.
    annotations.pop_back();
    std::string title;
    json::AppendQuoted(title, tool.title);
    // The first closing brace ends the annotations, the second ends the tool's object, whose own
    // brace was taken off `head`.
    out += ",\"annotations\":" + annotations + ",\"title\":" + title + "}}";
  }
  return out + "]";
}

// ---------------------------------------------------------------------------------------
// Arguments

std::string Shown(json::Value value) { return json::ToString(value); }

// For a limit of 500 the message is: invalid argument "500" for "limit": must be from 1 to 100.
// The quotes come from AppendQuoted, so a string taken as JSON would be quoted twice.
std::string BadValue(json::Value value, std::string_view name, std::string_view why) {
  std::string message = "invalid argument ";
  std::string text = Shown(value);
  // A string is shown as its text, as a flag's value would be.
  if (auto s = value.AsString()) text = *s;
  json::AppendQuoted(message, text);
  message.append(" for \"").append(name).append("\": ").append(why);
  return message;
}

// What a tool's argument is.
enum class Kind { kText, kWhole, kNumber, kTexts };

// The bounds are inclusive and read for kWhole alone. A max of INT64_MAX stands for no upper bound
// and changes the wording of the message in CheckValue. Whether an argument is required is not
// told here; CheckArguments decides that by tool.
struct Argument {
  std::string_view name;
  Kind kind;
  int64_t min = 0;  // kWhole
  int64_t max = INT64_MAX;
};

// The lower bound of 0 for the offset matters beyond the message: MemoryPage compares the offset
// as an unsigned number, where a negative one would become huge.
constexpr Argument kPage[] = {{"limit", Kind::kWhole, 1, kMaxLimit},
                              {"offset", Kind::kWhole, 0, INT64_MAX}};

// The last return serves remove_memory and also every name not matched before it, so a new tool
// needs a branch of its own above it.
std::vector<Argument> ArgumentsOf(std::string_view tool) {
  if (tool == "list_tree") {
    return {{"path", Kind::kText}, {"max_depth", Kind::kWhole, 1, kMaxTreeDepth}};
  }
  if (tool == "search_memories") return {{"query", Kind::kText}, kPage[0], kPage[1]};
  if (tool == "fetch_memories" || tool == "fetch_subtree") {
    return {{"path", Kind::kText}, kPage[0], kPage[1]};
  }
  if (tool == "store_memory") {
    return {{"content", Kind::kText},
            {"paths", Kind::kTexts},
            {"tags", Kind::kTexts},
            {"provenance", Kind::kText},
            {"importance", Kind::kNumber}};
  }
  if (tool == "link_memory") return {{"id", Kind::kText}, {"path", Kind::kText}};
  return {{"id", Kind::kText}};
}

// Returns an empty string when the value is right, else the message for the caller. A JSON null is
// not taken as a missing argument: it fails the test of its kind like any other value of the wrong
// type.
std::string CheckValue(const Argument& arg, json::Value value) {
  switch (arg.kind) {
    case Kind::kText:
      if (!value.AsString()) return BadValue(value, arg.name, "not a text");
      return {};
    case Kind::kWhole: {
      const auto whole = value.AsInt64();
      if (!whole) return BadValue(value, arg.name, "not a whole number");
      if (*whole < arg.min || *whole > arg.max) {
        // An offset of -1 gives "must be at least 0", a limit of 0 gives "must be from 1 to 100".
        return BadValue(value, arg.name,
                        arg.max == INT64_MAX ? "must be at least " + std::to_string(arg.min)
                                             : "must be from " + std::to_string(arg.min) + " to " +
                                                   std::to_string(arg.max));
      }
      return {};
    }
    case Kind::kNumber: {
      double number = 0;
      // The type is tested first, so a value that is not a JSON number is refused whatever
      // ReadDouble would make of it.
      if (json::TypeName(value) != "number" || !json::ReadDouble(value, arg.name, number)) {
        return BadValue(value, arg.name, "not a finite number");
      }
      return {};
    }
    case Kind::kTexts: {
      // An empty list passes, as the loop finds nothing to refuse. That is fine for tags; for
      // paths CheckArguments refuses it later.
      bool texts = value.IsArray();
      if (texts) {
        json::Cursor items(value);
        std::string_view key;
        json::Value item;
        while (texts && items.Next(key, item)) texts = item.AsString().has_value();
      }
      if (!texts) return BadValue(value, arg.name, "not a list of texts");
      return {};
    }
  }
  return {};
}

// Gives nullopt both for a missing argument and for one that is not a text. After CheckArguments
// has passed only the first can be the case.
std::optional<std::string_view> Text(json::Value args, std::string_view name) {
  if (auto v = args.Find(name)) return v->AsString();
  return std::nullopt;
}

// Makes a missing text and an empty one the same, which is how CheckArguments tests the arguments
// that must not be empty.
std::string TextOr(json::Value args, std::string_view name) {
  return std::string(Text(args, name).value_or(""));
}

std::optional<int64_t> Whole(json::Value args, std::string_view name) {
  if (auto v = args.Find(name)) return v->AsInt64();
  return std::nullopt;
}

// A missing list comes back empty. An entry that is not a text would become an empty string, but
// CheckValue has refused such lists before.
std::vector<std::string> Texts(json::Value args, std::string_view name) {
  std::vector<std::string> out;
  if (auto v = args.Find(name); v && v->IsArray()) {
    json::Cursor items(*v);
    std::string_view key;
    json::Value item;
    while (items.Next(key, item)) out.emplace_back(item.AsString().value_or(""));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Results

std::string MemoryJSON(const api::Memory& memory) {
  std::string out;
  json::Writer w(out, json::Layout::kCompact);
  api::Write(w, memory);
  return out;
}

// `memory` with its content cut so that its JSON fits `room`, marked as cut; nullopt when
// even an empty content does not fit.
std::optional<std::string> CutToFit(api::Memory memory, size_t room) {
  // A reference into the function's own copy: shortening it changes what MemoryJSON writes on the
  // next pass, and the caller's memory stays whole.
  std::string& content = memory.content;
  for (;;) {
    std::string out = MemoryJSON(memory);
    out.pop_back();
    out += ",\"content_truncated\":true}";
    // Measured with the mark already added and in escaped form, because `room` is counted in bytes
    // of the escaped text.
    const size_t size = QuotedSize(out);
    if (size <= room) return out;
    // Nothing is left to cut, so the other fields alone are too large. Without this the loop would
    // not end.
    if (content.empty()) return std::nullopt;
    // Each byte taken away shortens the JSON by one byte at least.
    size_t keep = content.size() - std::min(content.size(), size - room);
    while (keep > 0 && (static_cast<unsigned char>(content[keep]) & 0xC0) == 0x80) --keep;
    // With a size of 1050, a room of 1000 and 300 bytes of content, keep starts at 250; with 30
    // bytes of content the min makes it 0 instead of wrapping round. The loop above then steps
    // back while the first byte to be dropped continues a UTF-8 character, so that no character is
    // split. At least one byte goes on each pass.
    content.resize(keep);
  }
}

ToolOutcome Failure(std::string message) { return {true, {}, std::move(message), {}}; }

// The text of a failure of the service client; a missing or refused login says what to do.
std::string ClientFailure(const Error& error) {
  // The failures are told apart by the wording of the client's messages: the first must match
  // whole, the second may stand anywhere in the text. A change of wording in the client has to be
  // followed here, or the advice to log in is lost.
  const std::string& message = error.message();
  if (message == "not logged in" || message.find("refresh failed: ") != std::string::npos) {
    return message + "; run \"ovr login\" in a terminal, then call the tool again";
  }
  return message;
}

// A page of `memories` from `offset`: whole memories while `limit` and the budget allow.
ToolOutcome MemoryPage(const std::optional<std::vector<api::Memory>>& memories, int64_t offset,
                       int64_t limit, size_t budget) {
  // A null list from the service counts as an empty one and gives an empty page, not a failure.
  const size_t total = memories ? memories->size() : 0;
  // An offset past the end is brought down to the total, which gives an empty page. The result
  // still reports the offset that was asked for.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, total));
  // With 45 memories, offset 40 and limit 20, first is 40 and end is 45. The limit is compared
  // with what remains rather than added to `first`, so the sum stays within the list.
  const size_t end = first + std::min<size_t>(static_cast<size_t>(limit), total - first);
  // The members around the list, as large as they can be.
  std::string tail = ",\"total\":" + std::to_string(total) +
                     ",\"offset\":" + std::to_string(offset) + ",\"truncated\":";
  // Everything but the memories is paid for in advance at its longest: "false" is longer than
  // "true", and no next_offset has more digits than the total. So whichever ending is written
  // below, the page stays within the budget.
  size_t used = QuotedSize("{\"memories\":[]") + QuotedSize(tail) +
                QuotedSize("false,\"next_offset\":" + std::to_string(total) + "}");
  // The list as JSON and as the text of the answer: each memory is escaped once, to be
  // measured, and that escape is kept for the text.
  std::string list;
  // Has to stay in step with `list`: whatever is added to one is added to the other, commas
  // included.
  std::string escaped_list;
  // Only a first guess at the space needed, held to 1 MiB so that a large budget does not take its
  // whole size in memory for a small page.
  const size_t room = std::min<size_t>(budget, size_t{1} << 20);
  list.reserve(room);
  escaped_list.reserve(room);
  bool cut = false;
  size_t next = first;
  for (; next < end; ++next) {
    std::string item = MemoryJSON((*memories)[next]);
    std::string escaped = Escaped(item);
    // From the second memory on, the comma before it costs one byte more.
    const size_t cost = escaped.size() + (next > first ? 1 : 0);
    if (used + cost > budget) {
      cut = true;
      // Here `next` is not moved on, so next_offset names the memory that did not fit: when 0, 1
      // and 2 fit and 3 does not, the next call starts at 3.
      if (next > first) break;
      // A first memory larger than the whole budget: its content is cut to fit.
      auto shortened = CutToFit((*memories)[next], budget > used ? budget - used : 0);
      if (!shortened) {
        return Failure("memory " + (*memories)[next].id + " is too large for one result");
      }
      item = std::move(*shortened);
      escaped = Escaped(item);
    }
    if (next > first) {
      list += ',';
      escaped_list += ',';
    }
    list += item;
    escaped_list += escaped;
    // Worked out anew instead of adding `cost`, as a shortened memory is smaller than the one
    // measured.
    used += escaped.size() + (next > first ? 1 : 0);
    // The budget is used up by the shortened memory. It counts as delivered: if `next` stayed on
    // it, a client following next_offset would be given the same memory again and again.
    if (cut) {
      ++next;
      break;
    }
  }
  // Only the budget makes a page truncated. A page ended by its limit says false and still has a
  // next_offset: 45 memories with offset 0 and limit 20 give truncated false and next_offset 20.
  std::string after = "]" + tail + (cut ? "true" : "false");
  if (next < total) after += ",\"next_offset\":" + std::to_string(next);
  after += "}";
  ToolOutcome outcome{false, "{\"memories\":[" + list + after, {}, {}};
  // Escaping works character by character, so the joined pieces equal the escape of the whole
  // JSON. They must repeat the pieces of the line above exactly.
  outcome.escaped = Escaped("{\"memories\":[") + escaped_list + Escaped(after);
  return outcome;
}

// The tree from `nodes` down to `depth` levels, each node as {path, count, children?,
// truncated?}; `cut` is set when a level was left out.
void WriteTree(json::Writer& w, const std::vector<api::TreeNode>& nodes, int64_t depth, bool& cut) {
  w.BeginArray();
  for (const api::TreeNode& node : nodes) {
    w.BeginObject();
    w.Member("path", node.path);
    w.Member("count", node.count);
    // A node with null children and one with an empty list are both written as leaves, without
    // children and without the truncated mark.
    if (node.children && !node.children->empty()) {
      // `depth` counts the level being written, so 1 means that this level is the last. The node
      // then says truncated in place of its children.
      if (depth > 1) {
        w.Key("children");
        WriteTree(w, *node.children, depth - 1, cut);
      } else {
        w.Member("truncated", true);
        cut = true;
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

// The number of levels in the tree: 0 for an empty list, 1 for nodes without children. The count
// stops at `limit`, which also bounds the recursion.
int64_t Depth(const std::vector<api::TreeNode>& nodes, int64_t limit) {
  int64_t deepest = 0;
  for (const api::TreeNode& node : nodes) {
    int64_t d = 1;
    if (node.children && !node.children->empty() && limit > 1) {
      d += Depth(*node.children, limit - 1);
    }
    deepest = std::max(deepest, d);
  }
  return deepest;
}

// The node at `path` in `nodes`, searched level by level; nullptr when there is none.
const api::TreeNode* FindNode(const std::vector<api::TreeNode>& nodes, std::string_view path) {
  // The given path is compared whole with each node's own path and not taken apart, so any branch
  // may hold the match and all of them are searched. Of two nodes with the same path the one
  // nearer the top is found. The result points into `nodes` and lasts only as long as they do.
  std::vector<const std::vector<api::TreeNode>*> level = {&nodes};
  while (!level.empty()) {
    std::vector<const std::vector<api::TreeNode>*> below;
    for (const auto* list : level) {
      for (const api::TreeNode& node : *list) {
        if (node.path == path) return &node;
        if (node.children) below.push_back(&*node.children);
      }
    }
    level = std::move(below);
  }
  return nullptr;
}

ToolOutcome TreeResult(const std::vector<api::TreeNode>& nodes, std::optional<int64_t> max_depth,
                       size_t budget) {
  // Without max_depth the greatest depth is asked for; a larger wish is brought down to it.
  const int64_t asked = std::min(max_depth.value_or(kMaxTreeDepth), kMaxTreeDepth);
  const int64_t full = Depth(nodes, kMaxTreeDepth + 1);
  // The deepest levels go first until the tree fits.
  for (int64_t depth = std::min(asked, std::max<int64_t>(full, 1)); depth >= 1; --depth) {
    std::string out;
    json::Writer w(out, json::Layout::kCompact);
    // Each try writes the tree from the start, as the marks on the nodes change with the depth.
    bool cut = false;
    w.BeginObject();
    w.Key("nodes");
    WriteTree(w, nodes, depth, cut);
    // True only when the budget took levels away, not when max_depth did. For a tree of 5 levels
    // and max_depth 3 the first try has depth 3 and says false; if that is too large, the next has
    // depth 2 and says true. The nodes at the edge carry their own mark in both cases.
    const bool shrunk = depth < asked && depth < full;
    w.Member("truncated", shrunk);
    if (shrunk) w.Member("depth", depth);
    w.EndObject();
    // An empty tree ends here as well: the loop starts at 1 even when `full` is 0, and writes an
    // empty list.
    if (QuotedSize(out) <= budget) return {false, std::move(out), {}, {}};
  }
  // Even the top level is too large: as many of its nodes as fit.
  std::string list;
  // Fixed text, so its size can be set aside before the first node is added.
  const std::string end = "],\"truncated\":true,\"depth\":1}";
  size_t used = QuotedSize("{\"nodes\":[") + QuotedSize(end);
  for (const api::TreeNode& node : nodes) {
    std::string item;
    json::Writer w(item, json::Layout::kCompact);
    bool cut = false;
    // Goes through WriteTree as a list of one node, so that a node with children gets its
    // truncated mark here too. The next line takes off the brackets of that list.
    WriteTree(w, {node}, 1, cut);
    item = item.substr(1, item.size() - 2);
    const size_t cost = QuotedSize(item) + (list.empty() ? 0 : 1);
    // Stops at the first node that does not fit, even if a smaller one follows, so the result is
    // an unbroken run from the start of the level.
    if (used + cost > budget) break;
    if (!list.empty()) list += ',';
    list += item;
    used += cost;
  }
  return {false, "{\"nodes\":[" + list + end, {}, {}};
}

// {"id": ..., "<done>": true} with "path" after it when given: what link and remove report.
std::string Done(const std::string& id, std::string_view done, const std::string* path) {
  std::string out;
  json::Writer w(out, json::Layout::kCompact);
  w.BeginObject();
  w.Member("id", id);
  w.Member(done, true);
  if (path != nullptr) w.Member("path", *path);
  w.EndObject();
  return out;
}

}  // namespace

// The JSON as it reads inside a JSON string, without the quotes around it, which the substr takes
// off: {"a":1} becomes {\"a\":1}, 9 bytes for 7.
std::string Escaped(std::string_view compact) {
  std::string quoted;
  quoted.reserve(compact.size() + compact.size() / 4 + 16);
  json::AppendQuoted(quoted, compact);
  return quoted.substr(1, quoted.size() - 2);
}

// The length of Escaped for the same text. The sizes of pieces add up to the size of the whole,
// and MemoryPage and TreeResult count on that when they keep a running sum.
size_t QuotedSize(std::string_view compact) {
  std::string quoted;
  quoted.reserve(compact.size() + 16);
  json::AppendQuoted(quoted, compact);
  return quoted.size() - 2;
}

// Built at the first call and kept until the program ends, so the reference stays valid. C++ makes
// this first use of a local static sound even when two threads arrive together.
const std::string& ToolsJSON() {
  static const std::string kJSON = BuildToolsJSON();
  return kJSON;
}

bool IsTool(std::string_view name) {
  return std::any_of(kTools.begin(), kTools.end(),
                     [&](const ToolText& t) { return t.name == name; });
}

// Returns an empty string when the call may go on, else the first fault found. Names and types
// come first, then what the tool requires, so the tests at the end can rely on the types. Null
// stands for a call without arguments.
std::string CheckArguments(std::string_view name, json::Value arguments) {
  const std::vector<Argument> known = ArgumentsOf(name);
  if (!arguments.IsNull()) {
    json::Cursor members(arguments);
    std::string_view key;
    json::Value value;
    while (members.Next(key, value)) {
      const auto arg = std::find_if(known.begin(), known.end(),
                                    [&](const Argument& a) { return a.name == key; });
      std::string quoted;
      json::AppendQuoted(quoted, key);
      if (arg == known.end()) return "unknown argument " + quoted;
      if (std::string fault = CheckValue(*arg, value); !fault.empty()) return fault;
    }
  }
  // Asks only whether the argument is there: an empty query or path is let through for the search
  // and fetch tools, while the tools tested below refuse empty texts.
  auto has = [&](std::string_view key) { return arguments.Find(key).has_value(); };
  if (name == "search_memories" && !has("query")) return "query is required";
  if ((name == "fetch_memories" || name == "fetch_subtree") && !has("path")) {
    return "path is required";
  }
  if (name == "store_memory" &&
      (TextOr(arguments, "content").empty() || Texts(arguments, "paths").empty())) {
    return "--content and --paths are required";
  }
  if (name == "link_memory" &&
      (TextOr(arguments, "id").empty() || TextOr(arguments, "path").empty())) {
    return "--id and --path are required";
  }
  if (name == "remove_memory" && TextOr(arguments, "id").empty()) return "--id is required";
  return {};
}

// Expects a tool's name and arguments that CheckArguments has passed for it. A value of the wrong
// type is read here as if it were missing: a limit given as a text would quietly become 20.
ToolOutcome CallTool(std::string_view name, json::Value args, api::Client& client,
                     const CallSettings& settings) {
  const int64_t limit = Whole(args, "limit").value_or(kDefaultLimit);
  const int64_t offset = Whole(args, "offset").value_or(0);
  if (name == "search_memories" || name == "fetch_memories" || name == "fetch_subtree") {
    // The client is given no limit or offset, so each call asks for the list anew and MemoryPage
    // cuts the page out of it. If the store changes between two calls, an offset may point at a
    // different memory.
    auto memories = name == "search_memories"  ? client.Search(TextOr(args, "query"))
                    : name == "fetch_memories" ? client.Fetch(TextOr(args, "path"))
                                               : client.Subtree(TextOr(args, "path"));
    if (!memories) return Failure(ClientFailure(memories.error()));
    return MemoryPage(*memories, offset, limit, settings.budget);
  }
  if (name == "list_tree") {
    auto tree = client.Tree();
    if (!tree) return Failure(ClientFailure(tree.error()));
    std::vector<api::TreeNode> nodes = tree->value_or(std::vector<api::TreeNode>{});
    if (auto path = Text(args, "path")) {
      const api::TreeNode* node = FindNode(nodes, *path);
      // The new list is built from a copy of the node before `nodes` is replaced; `node` points
      // into the old list and must not be used afterwards. The node found becomes the top level,
      // so max_depth counts from it. An unknown path gives an empty tree, not a failure.
      nodes = node != nullptr ? std::vector<api::TreeNode>{*node} : std::vector<api::TreeNode>{};
    }
    return TreeResult(nodes, Whole(args, "max_depth"), settings.budget);
  }
  if (name == "store_memory") {
    api::StoreRequest request;
    request.content = TextOr(args, "content");
    request.paths = Texts(args, "paths");
    request.tags = Texts(args, "tags");
    request.source = "ovl";
    // The argument wins whenever it is given, even as an empty text; the setting only fills in for
    // a missing one.
    request.provenance = Text(args, "provenance").value_or(settings.provenance);
    if (auto importance = args.Find("importance")) {
      double value = 0;
      if (json::ReadDouble(*importance, "importance", value)) request.importance = value;
    }
    auto stored = client.Store(request);
    // Past this point the memory is stored, whatever becomes of the result. So the failure further
    // down names its id, by which it can still be linked or removed.
    if (!stored) return Failure(ClientFailure(stored.error()));
    std::string memory = MemoryJSON(*stored);
    std::string out = "{\"memory\":" + memory + "}";
    if (QuotedSize(out) > settings.budget) {
      // The wrapper around the memory takes 13 bytes once escaped, and the shortened memory has to
      // fit in the rest. The budget must be at least that large, since the subtraction is
      // unsigned.
      auto shortened = CutToFit(*stored, settings.budget - QuotedSize("{\"memory\":}"));
      if (!shortened) return Failure("memory " + stored->id + " is too large for one result");
      out = "{\"memory\":" + *shortened + "}";
    }
    return {false, std::move(out), {}, {}};
  }
  const std::string id = TextOr(args, "id");
  if (name == "link_memory") {
    const std::string path = TextOr(args, "path");
    if (auto linked = client.Link(id, path); !linked) {
      return Failure(ClientFailure(linked.error()));
    }
    return {false, Done(id, "linked", &path), {}, {}};
  }
  // Reached by every name not handled above, so the branch for a new tool has to stand before this
  // line.
  if (auto removed = client.Remove(id); !removed) return Failure(ClientFailure(removed.error()));
  return {false, Done(id, "removed", nullptr), {}, {}};
}

}  // namespace ovl::mcp
