#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"

// What the import engine needs of an export format, and nothing more: a reader that streams
// the export's conversations, each able to say whether it is skipped and to prepare itself
// into a memory that no longer carries anything of its format.
namespace ovl::import {

// The memory prepared from one conversation, whatever the export's format.
struct PreparedMemory {
  std::string conversation_id;     // "conversation_id": the conversation's id as read
  std::string title;               // "title"
  std::pmr::string content;        // "content", in the memory resource it was prepared with
  std::vector<std::string> paths;  // "paths"
  std::vector<std::string> tags;   // "tags"
  int64_t message_count = 0;       // "message_count": messages with text
};

// What preparing a conversation takes from the request.
struct PrepareOptions {
  std::string_view base_path;  // as given; normalised by the format
  const std::vector<std::string>* tags = nullptr;
  bool include_empty = false;
  std::pmr::memory_resource* content_memory = std::pmr::get_default_resource();
};

// One conversation of an export, as its reader holds it during a visit.
class Conversation {
 public:
  virtual ~Conversation() = default;
  // The conversation's id (possibly empty): with the format's journal prefix, what the
  // journal knows it by. Its prepared memory's `conversation_id` is the same.
  virtual std::string_view Id() const = 0;
  // Whether it yields no memory.
  virtual bool Skipped(bool include_empty) const = 0;
  // Its memory; called only when it is not skipped.
  virtual PreparedMemory Prepare(const PrepareOptions& options) const = 0;
};

// Sees one conversation of an export and its place among them (0 for the first, counted
// over every conversations file of the export); the conversation lives only during the
// call. A failure ends the reading with that error.
using ConversationVisit = std::function<Status(int64_t index, const Conversation&)>;

// An export format: how its exports are read, and what its memories carry by default.
class ExportReader {
 public:
  virtual ~ExportReader() = default;
  // Put before a conversation's id in the journal, so that the same id in two formats
  // never names the same entry (empty for the first format, whose journals came first).
  virtual std::string_view JournalPrefix() const = 0;
  // The tag every memory of the format carries.
  virtual std::string_view FormatTag() const = 0;
  // The one path under which every memory prepared with `base_path` is filed.
  virtual std::string ConversationsPath(std::string_view base_path) const = 0;
  // The conversation id (without the journal prefix) that a memory content names in its
  // header, exactly as the format writes it; nullopt when the content was not made so or
  // does not name one beyond doubt.
  virtual std::optional<std::string_view> ConversationIdIn(std::string_view content) const = 0;
  // Visits each conversation of the export `file` in order, never holding more than one
  // decoded. A conversation may be visited again at a place already seen (a file read
  // again whole for its exact message): it is then the same conversation again. Failure:
  // "reading <file>: ...", "parsing <name>: ...", or a visit's error unchanged.
  virtual Status Read(const std::string& file, const ConversationVisit& visit,
                      const json::ReadProgress& reading) const = 0;
};

}  // namespace ovl::import
