#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"

// The input files of a chat export, whatever assistant made it: a conversations file, a
// folder the export was unpacked into, an export .zip, or the archives of a split export.
// Each conversations file holds a JSON array of conversations, streamed one element at a
// time, so that neither a file nor its parsed form is held whole.
namespace ovl::exports {

// What tells one format's conversations files from the other files of its export.
struct InputRules {
  // Whether an entry or file named `base` (no folder) holds conversations.
  std::function<bool(std::string_view base)> is_conversations;
  // Whether conversations file `a` is read before `b` (full names, possibly with folders);
  // none: byte-wise name order.
  std::function<bool(std::string_view a, std::string_view b)> before;
  // The reason a file given by itself (named `base`) holds no conversations, or empty when
  // it is to be read.
  std::function<std::string(std::string_view base)> refuse;
  // What follows "reading <file>: " when a folder, or an archive, holds no conversations
  // file; `found` lists what it holds instead.
  std::function<std::string(std::string_view found)> folder_empty;
  std::function<std::string(std::string_view found)> archive_empty;
};

// How the elements of the conversations arrays are taken, one at a time.
struct ElementReader {
  // Decodes one element into the reader's own record. A failure means the element is not
  // valid: the file is then read again whole for the exact message.
  std::function<Status(json::Value item)> decode;
  // Hands the record just decoded on, with its place among all the export's elements (0
  // for the first, counted over every conversations file). A failure ends the reading and
  // is returned unchanged.
  std::function<Status(int64_t index)> take;
  // The conversations array of a file read whole: the array, nullopt for none (no
  // conversations), or an error (the file is no export of this format).
  std::function<Result<std::optional<json::Value>>(json::Value root)> array;
  // When not empty, a file whose top level is an object with this one member holding the
  // array is streamed too ({"conversations": [...]}), rather than read whole.
  std::string_view wrapper;
};

// Reads the export `file` (used as given in messages) and takes each element of its
// conversations arrays in order. A conversations file that is not a plain well-formed
// array (or holds an element `decode` refuses) is read again whole for the exact message,
// its elements then taken again from the place of its first one: `take` must accept a
// place it has seen before as the same element again. Failures: "reading <file>: ..."
// (unreadable, not a regular file, a damaged archive or one past the limits of zip::Archive,
// out of memory, a file or folder that holds no conversations: rules' messages), "parsing
// <name>: ..." (not valid JSON, or refused by `array` or `decode`), or take's error.
Status ReadConversationFiles(const std::string& file, const InputRules& rules,
                             const ElementReader& reader, const json::ReadProgress& reading = {});

// Reads and parses the file `file` whole: "reading <file>: ..." or "parsing <file>: ...".
Result<json::Document> ReadJSONFile(const std::string& file);

// The last part of a name whose parts are separated by '/' or '\\'.
std::string BaseName(std::string_view name);

}  // namespace ovl::exports
