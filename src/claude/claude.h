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

// Reading a Claude chat export and turning each conversation into one memory. Everything
// here but the file reading is a pure computation on strings: no network, clock or state.
// All lengths and cuts count bytes; trimming and case mapping are the Unicode ones of
// base/text.h.
namespace ovl::claude {

// One content block of a message ("content" member).
struct ClaudeContentBlock {
  std::string type;  // "type"; only "" and exactly "text" count
  std::string text;  // "text"
};

// One message of a conversation ("chat_messages" member).
struct ClaudeMessage {
  std::string uuid;                         // "uuid", read and not used
  std::string text;                         // "text"
  std::vector<ClaudeContentBlock> content;  // "content", used when Text is blank
  std::string sender;                       // "sender"
  std::string created_at;                   // "created_at", shown as read
};

// One element of the export's top-level array.
struct ClaudeConversation {
  std::string uuid;                          // "uuid"
  std::string name;                          // "name"
  std::string summary;                       // "summary"
  std::string created_at;                    // "created_at"
  std::string updated_at;                    // "updated_at"
  std::vector<ClaudeMessage> chat_messages;  // "chat_messages"
};

// The memory prepared from one conversation.
struct PreparedClaudeMemory {
  std::string conversation_id;     // "conversation_id": the uuid as read
  std::string title;               // "title"
  std::pmr::string content;        // "content", in the memory resource it was prepared with
  std::vector<std::string> paths;  // "paths": one to four
  std::vector<std::string> tags;   // "tags": "import", "claude-export", ...
  int64_t message_count = 0;       // "message_count": messages with text
};

// ---------------------------------------------------------------------------------------
// Reading

// Decodes a parsed export: a JSON array of conversations (null counts as an empty array).
// Members are matched exactly, else without regard to case; null leaves a field empty and a
// null element of a list is an empty record. Fails on a listed member of the wrong JSON type
// or a top level that is not an array, with the decoder's message (no file name).
Result<std::vector<ClaudeConversation>> DecodeClaudeConversations(json::Value root);

// The same decoding one conversation at a time, in file order, without keeping them: each
// is decoded into one record that is reused for the next, and `visit` sees it only during
// its call. Conversations before a failing one have been visited.
Status ForEachClaudeConversation(json::Value root,
                                 const std::function<void(const ClaudeConversation&)>& visit);

// Reads and decodes the export file `file` (used as given). Failure: "reading <file>: ..."
// when the file cannot be read, "parsing <file>: ..." when it is not a valid export.
Result<std::vector<ClaudeConversation>> LoadClaudeConversations(const std::string& file);

// Sees one conversation of an export and its place among them (0 for the first, counted
// over every conversations file of the export); the record lives only during the call. A
// failure ends the reading with that error.
using ConversationVisit = std::function<Status(int64_t index, const ClaudeConversation&)>;

// Reads the export `file` (a conversations file, an export .zip or a folder, as for
// PrepareClaudeExport) and visits each of its conversations in file order, one at a time,
// never holding more than one decoded. Reading stops at the first failing visit, whose error
// is returned unchanged. A conversations file that turns out not to be a plain well-formed
// array is read again whole for the exact message (or its conversations, such as none for
// a top-level null), its conversations then visited again from the place of its first one:
// a visit must take a place it has already seen as the same conversation again. Failures
// as PrepareClaudeExport; conversations before the fault have been visited. An export whose
// every conversation has a "mapping" object and no "chat_messages" is another assistant's:
// once read, it fails with "reading <file>: this is a ChatGPT export (...); import it with
// ovr import chatgpt".
Status ReadClaudeExport(const std::string& file, const ConversationVisit& visit,
                        const json::ReadProgress& reading = {});

// What preparing an export gives: the conversations looked at, those skipped and the
// memories prepared from the rest, in file order.
struct PreparedClaudeExport {
  int64_t scanned = 0;
  int64_t skipped = 0;
  std::vector<PreparedClaudeMemory> prepared;
};

// LoadClaudeConversations followed by PrepareClaudeMemory for the first `limit`
// conversations (all when `limit` is 0 or not below their number), in one pass that never
// holds more than one decoded conversation. The whole file is still decoded, so a file
// that fails to decode gives only its error. Same failures as LoadClaudeConversations.
// `file` may also be an export .zip or a folder of exports (files and archives); archive
// entries are inflated as streams, held to the sizes their headers give and refused past
// the limits of zip::Archive ("reading <archive>: archive entry <name> is larger than
// ..."). A file that is not a regular file fails at once ("reading <file>: open <file>:
// not a regular file"); running out of memory gives "reading <file>: out of memory".
// The contents are allocated from `content_memory`, which must outlive them.
Result<PreparedClaudeExport> PrepareClaudeExport(
    const std::string& file, std::string_view base_path, const std::vector<std::string>& extra_tags,
    int64_t limit, bool include_empty,
    std::pmr::memory_resource* content_memory = std::pmr::get_default_resource(),
    const json::ReadProgress& reading = {});

// ---------------------------------------------------------------------------------------
// Preparing one conversation

// The memory for `conversation` under `base_path` (normalised here) with `extra_tags`, or
// nullopt when the conversation is skipped: no message with text, a blank summary and
// `include_empty` false. The content is allocated from `content_memory`.
std::optional<PreparedClaudeMemory> PrepareClaudeMemory(
    std::string_view base_path, const std::vector<std::string>& extra_tags, bool include_empty,
    const ClaudeConversation& conversation,
    std::pmr::memory_resource* content_memory = std::pmr::get_default_resource());

// Whether PrepareClaudeMemory skips `conversation` (without preparing it).
bool IsSkippedClaudeConversation(const ClaudeConversation& conversation, bool include_empty);

// The trimmed name; else the first message text (cut to 80 bytes with "..." on a character
// boundary); else "Untitled Claude conversation " and the uuid.
std::string DeriveClaudeTitle(const ClaudeConversation& conversation);

// The trimmed text; when blank, the trimmed texts of the "text" (or untyped) blocks joined
// by a blank line. Possibly empty.
std::string ExtractClaudeMessageText(const ClaudeMessage& message);

// "Human", "Assistant", "Unknown" for a blank sender, else the lower-cased trimmed sender
// with its first character upper-cased.
std::string FormatClaudeSender(std::string_view sender);

// One entry per message with text: "<label>[ [<created_at>]]:\n<text>".
std::vector<std::string> BuildClaudeTranscript(const std::vector<ClaudeMessage>& messages);

// The memory text: a header of "Claude conversation import", the title, uuid, times,
// summary and message count, then the transcript.
std::string BuildClaudeContent(std::string_view title, const ClaudeConversation& conversation);

// The tag every memory made from a Claude export carries.
inline constexpr std::string_view kClaudeExportTag = "claude-export";

// The uuid that a memory content made by BuildClaudeContent names on its "Conversation UUID: "
// line; nullopt for a content not made so, or whose header holds more than one such line (a
// title of several lines may), since which one is the header's own cannot be told.
std::optional<std::string_view> ClaudeConversationUUIDIn(std::string_view content);

// Backslashes become "/", pieces are trimmed and empty ones dropped: "imports/claude".
std::string NormalizeClaudePath(std::string_view path);

// The UTC year of a strict RFC 3339 date-time, in decimal; empty when `timestamp` does not
// parse.
std::string ClaudeConversationYear(std::string_view timestamp);

// ASCII letters and digits of the trimmed, lower-cased title, every other run as one "-",
// no "-" at either end, at most 60 bytes. Possibly empty.
std::string SlugifyClaudeTitle(std::string_view title);

// base, base/conversations, base/year/<year>, base/title/<slug> (the last two when
// non-empty), trimmed and de-duplicated.
std::vector<std::string> BuildClaudePaths(std::string_view base, std::string_view title,
                                          const ClaudeConversation& conversation);

// Each text trimmed; empty ones and repeats (exact comparison) dropped; first order kept.
std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& items);

}  // namespace ovl::claude
