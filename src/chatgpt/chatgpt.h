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

// Reading a ChatGPT data export and turning each conversation into one memory. A
// conversation is a tree of messages (regenerated answers and edited prompts are
// branches); its memory holds the branch the user last saw. Everything here but the file
// reading is a pure computation on strings. Lengths and cuts count bytes; trimming and
// case mapping are those of base/text.h.
namespace ovl::chatgpt {

// One piece of a message's "parts".
struct ChatGPTPart {
  enum class Kind {
    kNone,   // null, a number, ...: nothing
    kText,   // a string, or an object of content_type "text" or "audio_transcription"
    kImage,  // an object of content_type "image_asset_pointer"
    kOther,  // any other object
  };
  Kind kind = Kind::kNone;
  std::string text;      // kText
  std::string asset_id;  // kImage: the asset_pointer after "://" (empty without one)
};

// One attachment named in a message's metadata.
struct ChatGPTAttachment {
  std::string id;
  std::string name;
};

// One message ("message" member of a node).
struct ChatGPTMessage {
  std::string role;                            // author.role
  std::string content_type;                    // content.content_type
  std::vector<ChatGPTPart> parts;              // content.parts
  std::string language;                        // content.language ("code")
  std::string text;                            // content.text ("code")
  std::optional<std::string> recipient;        // "recipient" when it is a text
  bool hidden = false;                         // metadata.is_visually_hidden_from_conversation
  std::optional<double> create_time;           // when a number
  std::vector<ChatGPTAttachment> attachments;  // metadata.attachments
};

// One node of the "mapping" tree.
struct ChatGPTNode {
  std::string id;                     // its key in "mapping"
  std::optional<std::string> parent;  // "parent" when it is a text
  std::optional<ChatGPTMessage> message;
};

// One element of the export's conversations array. Members are read loosely: null, a
// missing member or one of another type leaves its field empty.
struct ChatGPTConversation {
  bool readable = false;           // an object with a "mapping" object; others are skipped
  bool has_chat_messages = false;  // has a "chat_messages" member (a Claude export's)
  std::string conversation_id;
  std::string id;
  std::string title;
  std::optional<double> create_time;
  std::optional<double> update_time;
  std::optional<std::string> current_node;
  std::string default_model_slug;
  std::vector<ChatGPTNode> mapping;  // in file order
};

// The memory prepared from one conversation.
struct PreparedChatGPTMemory {
  std::string conversation_id;  // conversation_id, else id
  std::string title;
  std::pmr::string content;
  std::vector<std::string> paths;
  std::vector<std::string> tags;  // "import", "chatgpt-export", ...
  int64_t message_count = 0;      // shown messages with text
};

// ---------------------------------------------------------------------------------------
// Reading

// Decodes one element of a conversations array into `out` (reusing its buffers). Never
// fails: an element that is not an object, or has no "mapping" object, is left unreadable.
void DecodeChatGPTConversation(json::Value value, ChatGPTConversation& out);

// Sees one conversation of an export and its place among them (0 for the first, counted
// over every conversations file); the record lives only during the call.
using ConversationVisit = std::function<Status(int64_t index, const ChatGPTConversation&)>;

// Reads the export `file`: a conversations file (conversations.json or one shard
// conversations-NNN.json), or a folder or .zip holding them (all shards in numeric order,
// as one export; only files named exactly conversations.json or conversations-<digits>.json
// are read there), and visits each conversation in order, one at a time. The top level of a
// file is an array, or an object whose "conversations" member is one. Failures: "reading
// <file>: ..." (unreadable; another file of the export, named so, with the advice to give
// conversations.json; a Claude export, with the advice to use `ovr import claude`),
// "parsing <name>: ..." (not JSON, or no conversations array), or a visit's error unchanged.
Status ReadChatGPTExport(const std::string& file, const ConversationVisit& visit,
                         const json::ReadProgress& reading = {});

// ---------------------------------------------------------------------------------------
// Preparing one conversation

// A message of the branch shown, with its text.
struct ShownMessage {
  std::string_view role;
  std::optional<int64_t> time;  // epoch seconds
  std::string text;             // not empty
};

// The branch the user last saw, root first: from current_node (or, when that names no node,
// the leaf with the latest message) up through the parents. Only shown messages whose text
// is not empty; the views point into `conversation`.
std::vector<ShownMessage> ShownMessages(const ChatGPTConversation& conversation);

// Whether a message is shown: not a system or tool message, not hidden, not addressed to a
// tool, and not of a kind that only tools and the model see.
bool IsShownMessage(const ChatGPTMessage& message);

// The text of a message: its parts (strings joined, placeholders such as "[image: NAME]" on
// lines of their own) or its code as a fenced block; citation spans removed; trimmed.
std::string ChatGPTMessageText(const ChatGPTMessage& message);

// Epoch seconds of a time as found in the export (milliseconds above 1e11), cut to whole
// seconds; nullopt when not above 0 or past the year 9999.
std::optional<int64_t> ChatGPTSeconds(std::optional<double> time);
// "2025-03-14T09:00:00Z".
std::string FormatUTC(int64_t seconds);

// The tag every memory made from a ChatGPT export carries.
inline constexpr std::string_view kChatGPTExportTag = "chatgpt-export";

// The ID that a memory content made by PrepareChatGPTMemory names on its "Conversation ID: "
// line; nullopt for a content not made so, or whose header holds more than one such line (a
// title of several lines may), since which one is the header's own cannot be told.
std::optional<std::string_view> ChatGPTConversationIDIn(std::string_view content);

// The ID: conversation_id when not empty, else id.
std::string_view ChatGPTConversationID(const ChatGPTConversation& conversation);

// Whether a conversation yields no memory: unreadable, or no shown message with text and
// `include_empty` false.
bool IsSkippedChatGPTConversation(const ChatGPTConversation& conversation, bool include_empty);

// The memory for `conversation` under `base_path` (normalised here) with `extra_tags`, or
// nullopt when it is skipped. The content is allocated from `content_memory`. `shown`, when
// given, is ShownMessages(conversation), already made.
std::optional<PreparedChatGPTMemory> PrepareChatGPTMemory(
    std::string_view base_path, const std::vector<std::string>& extra_tags, bool include_empty,
    const ChatGPTConversation& conversation,
    std::pmr::memory_resource* content_memory = std::pmr::get_default_resource(),
    const std::vector<ShownMessage>* shown = nullptr);

}  // namespace ovl::chatgpt
