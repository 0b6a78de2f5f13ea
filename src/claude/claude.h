#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

// Reading a Claude chat export and turning each conversation into one memory. Everything
// here but the file reading is a pure computation on strings: no network, clock or state.
// All lengths and cuts count bytes; trimming and case mapping are the Unicode ones of
// base/text.h.
namespace ovl::claude {

// One content block of a message ("content" member).
struct claudeContentBlock {
  std::string Type;  // "type"; only "" and exactly "text" count
  std::string Text;  // "text"
};

// One message of a conversation ("chat_messages" member).
struct claudeMessage {
  std::string UUID;                         // "uuid", read and not used
  std::string Text;                         // "text"
  std::vector<claudeContentBlock> Content;  // "content", used when Text is blank
  std::string Sender;                       // "sender"
  std::string CreatedAt;                    // "created_at", shown as read
};

// One element of the export's top-level array.
struct claudeConversation {
  std::string UUID;                         // "uuid"
  std::string Name;                         // "name"
  std::string Summary;                      // "summary"
  std::string CreatedAt;                    // "created_at"
  std::string UpdatedAt;                    // "updated_at"
  std::vector<claudeMessage> ChatMessages;  // "chat_messages"
};

// The memory prepared from one conversation.
struct preparedClaudeMemory {
  std::string ConversationID;      // "conversation_id": the uuid as read
  std::string Title;               // "title"
  std::pmr::string Content;        // "content", in the memory resource it was prepared with
  std::vector<std::string> Paths;  // "paths": one to four
  std::vector<std::string> Tags;   // "tags": "import", "claude-export", ...
  int64_t MessageCount = 0;        // "message_count": messages with text
};

// ---------------------------------------------------------------------------------------
// Reading

// Decodes a parsed export: a JSON array of conversations (null counts as an empty array).
// Members are matched exactly, else without regard to case; null leaves a field empty and a
// null element of a list is an empty record. Fails on a listed member of the wrong JSON type
// or a top level that is not an array, with the decoder's message (no file name).
Result<std::vector<claudeConversation>> decodeClaudeConversations(json::Element root);

// The same decoding one conversation at a time, in file order, without keeping them: each
// is decoded into one record that is reused for the next, and `visit` sees it only during
// its call. Conversations before a failing one have been visited.
Status forEachClaudeConversation(json::Element root,
                                 const std::function<void(const claudeConversation&)>& visit);

// Reads and decodes the export file `file` (used as given). Failure: "reading <file>: ..."
// when the file cannot be read, "parsing <file>: ..." when it is not a valid export.
Result<std::vector<claudeConversation>> loadClaudeConversations(const std::string& file);

// What preparing an export gives: the conversations looked at, those skipped and the
// memories prepared from the rest, in file order.
struct preparedClaudeExport {
  int64_t Scanned = 0;
  int64_t Skipped = 0;
  std::vector<preparedClaudeMemory> Prepared;
};

// loadClaudeConversations followed by prepareClaudeMemory for the first `limit`
// conversations (all when `limit` is 0 or not below their number), in one pass that never
// holds more than one decoded conversation. The whole file is still decoded, so a file
// that fails to decode gives only its error. Same failures as loadClaudeConversations.
// The contents are allocated from `content_memory`, which must outlive them.
Result<preparedClaudeExport> prepareClaudeExport(
    const std::string& file, std::string_view base_path, const std::vector<std::string>& extra_tags,
    int64_t limit, bool include_empty,
    std::pmr::memory_resource* content_memory = std::pmr::get_default_resource());

// ---------------------------------------------------------------------------------------
// Preparing one conversation

// The memory for `conversation` under `base_path` (normalised here) with `extra_tags`, or
// nullopt when the conversation is skipped: no message with text, a blank summary and
// `include_empty` false. The content is allocated from `content_memory`.
std::optional<preparedClaudeMemory> prepareClaudeMemory(
    std::string_view base_path, const std::vector<std::string>& extra_tags, bool include_empty,
    const claudeConversation& conversation,
    std::pmr::memory_resource* content_memory = std::pmr::get_default_resource());

// The trimmed name; else the first message text (cut to 80 bytes with "..." on a character
// boundary); else "Untitled Claude conversation " and the uuid.
std::string deriveClaudeTitle(const claudeConversation& conversation);

// The trimmed text; when blank, the trimmed texts of the "text" (or untyped) blocks joined
// by a blank line. Possibly empty.
std::string extractClaudeMessageText(const claudeMessage& message);

// "Human", "Assistant", "Unknown" for a blank sender, else the lower-cased trimmed sender
// with its first character upper-cased.
std::string formatClaudeSender(std::string_view sender);

// One entry per message with text: "<label>[ [<created_at>]]:\n<text>".
std::vector<std::string> buildClaudeTranscript(const std::vector<claudeMessage>& messages);

// The memory text: a header of "Claude conversation import", the title, uuid, times,
// summary and message count, then the transcript.
std::string buildClaudeContent(std::string_view title, const claudeConversation& conversation);

// Backslashes become "/", pieces are trimmed and empty ones dropped: "imports/claude".
std::string normalizeClaudePath(std::string_view path);

// The UTC year of a strict RFC 3339 date-time, in decimal; empty when `timestamp` does not
// parse.
std::string claudeConversationYear(std::string_view timestamp);

// ASCII letters and digits of the trimmed, lower-cased title, every other run as one "-",
// no "-" at either end, at most 60 bytes. Possibly empty.
std::string slugifyClaudeTitle(std::string_view title);

// base, base/conversations, base/year/<year>, base/title/<slug> (the last two when
// non-empty), trimmed and de-duplicated.
std::vector<std::string> buildClaudePaths(std::string_view base, std::string_view title,
                                          const claudeConversation& conversation);

// Each text trimmed; empty ones and repeats (exact comparison) dropped; first order kept.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& items);

}  // namespace ovl::claude
