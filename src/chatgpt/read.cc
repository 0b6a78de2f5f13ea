/*
 * Decodes the conversations of a ChatGPT export and hands them to a visitor one at a time.
 * ReadChatGPTExport gives the shared export reader the rules for choosing, ordering and refusing
 * files, together with a decode and a take step that work on one reused ChatGPTConversation.
 * DecodeChatGPTConversation fills that record through nested readers, each of which looks up
 * member names in a fixed array and acts on the index found. Members of the wrong type leave their
 * field empty instead of failing. Because the record is reused, and a JSON member may be repeated,
 * fields are cleared before they are filled.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "chatgpt/chatgpt.h"
#include "exports/sources.h"

namespace ovl::chatgpt {

namespace {

using json::Value;

// Calls `take(i, value)` for each member of `object` that fills the i-th of `names`:
// matched exactly, else without regard to case. Nothing for a value that is no object.
template <size_t N, class Take>
void ForFields(Value object, const std::array<std::string_view, N>& names, Take&& take) {
  // A null or wrongly typed value thus leaves the caller's fields as they were, which is why
  // callers reset them first.
  if (!object.IsObject()) return;
  (void)json::ForEachMember(object, [&](std::string_view key, Value value) -> Status {
    // The index is the place in `names`. Callers switch on it, so the order of each name array and
    // the numbers in its callback must change together.
    const int i = json::MatchField(key, names);
    if (i >= 0) take(i, value);
    return {};
  });
}

// Clears on any other type, so when a member is repeated and the last one is null, no earlier text
// survives. Assigning into the existing string reuses its buffer.
void ReadText(Value value, std::string& out) {
  if (auto text = value.AsString()) {
    out.assign(*text);
  } else {
    out.clear();
  }
}

// Keeps an absent text apart from an empty one. This matters for the recipient: a message without
// one may be shown, while one with an empty text is not.
void ReadOptionalText(Value value, std::optional<std::string>& out) {
  if (auto text = value.AsString()) {
    out.emplace(*text);
  } else {
    out.reset();
  }
}

// A null, or a value that ReadDouble does not accept, means no time and is not an error.
void ReadTime(Value value, std::optional<double>& out) {
  double number = 0;
  if (value.IsNull() || !json::ReadDouble(value, "", number)) {
    out.reset();
  } else {
    out = number;
  }
}

constexpr std::array<std::string_view, 4> kPartFields = {"content_type", "text", "asset_pointer",
                                                         "name"};

// Sets the kind and only the field that belongs to it; both texts are cleared first, as the early
// returns leave them untouched.
void ReadPart(Value value, ChatGPTPart& out) {
  out.text.clear();
  out.asset_id.clear();
  if (auto text = value.AsString()) {
    out.kind = ChatGPTPart::Kind::kText;
    out.text.assign(*text);
    return;
  }
  if (!value.IsObject()) {
    out.kind = ChatGPTPart::Kind::kNone;
    return;
  }
  // Members arrive in file order, and content_type may come after the others. The values are
  // therefore collected first and the kind is decided once all have been seen.
  std::string content_type, pointer;
  ForFields(value, kPartFields, [&](int i, Value v) {
    if (i == 0) ReadText(v, content_type);
    if (i == 1) ReadText(v, out.text);
    if (i == 2) ReadText(v, pointer);
  });
  if (content_type == "text" || content_type == "audio_transcription") {
    out.kind = ChatGPTPart::Kind::kText;
  } else if (content_type == "image_asset_pointer") {
    out.kind = ChatGPTPart::Kind::kImage;
    const size_t scheme = pointer.find("://");
    if (scheme != std::string::npos) out.asset_id = pointer.substr(scheme + 3);
    out.text.clear();
  } else {
    out.kind = ChatGPTPart::Kind::kOther;
    out.text.clear();
  }
}

constexpr std::array<std::string_view, 1> kAuthorFields = {"role"};
constexpr std::array<std::string_view, 4> kContentFields = {"content_type", "parts", "language",
                                                            "text"};
constexpr std::array<std::string_view, 2> kMetadataFields = {"is_visually_hidden_from_conversation",
                                                             "attachments"};
constexpr std::array<std::string_view, 2> kAttachmentFields = {"id", "name"};
constexpr std::array<std::string_view, 5> kMessageFields = {"author", "content", "recipient",
                                                            "metadata", "create_time"};

// Resets every field up front, because members missing from this object would otherwise keep the
// values of the message read before into the same record.
void ReadMessage(Value value, ChatGPTMessage& out) {
  out.role.clear();
  out.content_type.clear();
  out.parts.clear();
  out.language.clear();
  out.text.clear();
  out.recipient.reset();
  out.hidden = false;
  out.create_time.reset();
  out.attachments.clear();
  ForFields(value, kMessageFields, [&](int i, Value v) {
    switch (i) {
      case 0:
        // Cleared again because names also match without regard to case: after "author", an
        // "Author" lands here too and must replace the earlier one, not be merged with it. The
        // content and metadata cases do the same.
        out.role.clear();
        ForFields(v, kAuthorFields, [&](int, Value role) { ReadText(role, out.role); });
        break;
      case 1:
        out.content_type.clear();
        out.parts.clear();
        out.language.clear();
        out.text.clear();
        ForFields(v, kContentFields, [&](int k, Value c) {
          if (k == 0) ReadText(c, out.content_type);
          if (k == 2) ReadText(c, out.language);
          if (k == 3) ReadText(c, out.text);
          if (k == 1) {
            out.parts.clear();
            // Parts of another type count as no parts.
            if (!c.IsArray()) return;
            out.parts.reserve(c.Size());
            (void)json::ForEachItem(c, [&](Value item) -> Status {
              // Each item gets an entry, even a null one, which becomes kNone and adds nothing to
              // the text.
              ReadPart(item, out.parts.emplace_back());
              return {};
            });
          }
        });
        break;
      case 2:
        ReadOptionalText(v, out.recipient);
        break;
      case 3:
        out.hidden = false;
        out.attachments.clear();
        ForFields(v, kMetadataFields, [&](int k, Value m) {
          // Anything but a boolean counts as not hidden.
          if (k == 0) out.hidden = m.AsBool().value_or(false);
          if (k == 1) {
            out.attachments.clear();
            if (!m.IsArray()) return;
            (void)json::ForEachItem(m, [&](Value item) -> Status {
              // Skipped before an entry is added, so no attachment with an empty id and name is
              // made for it.
              if (!item.IsObject()) return {};
              ChatGPTAttachment& attachment = out.attachments.emplace_back();
              ForFields(item, kAttachmentFields, [&](int a, Value t) {
                ReadText(t, a == 0 ? attachment.id : attachment.name);
              });
              return {};
            });
          }
        });
        break;
      case 4:
        ReadTime(v, out.create_time);
        break;
    }
  });
}

constexpr std::array<std::string_view, 2> kNodeFields = {"message", "parent"};

// A node keeps its parent link even when it has no message. The climb to the root passes through
// such nodes, so they must not be dropped.
void ReadNode(Value value, ChatGPTNode& out) {
  out.parent.reset();
  out.message.reset();
  ForFields(value, kNodeFields, [&](int i, Value v) {
    if (i == 1) {
      ReadOptionalText(v, out.parent);
    } else if (v.IsObject()) {
      // A repeated message member reuses the object already there; ReadMessage clears it before
      // filling it.
      if (!out.message) out.message.emplace();
      ReadMessage(v, *out.message);
    } else {
      out.message.reset();
    }
  });
}

// The order is that of the cases in DecodeChatGPTConversation.
constexpr std::array<std::string_view, 9> kConversationFields = {
    "conversation_id", "id",           "title",   "create_time",
    "update_time",     "current_node", "mapping", "default_model_slug",
    "chat_messages"};

}  // namespace

// Clears every field first, since `out` usually still holds the element before; an element that is
// not an object then ends up unreadable and empty.
void DecodeChatGPTConversation(Value value, ChatGPTConversation& out) {
  out.readable = false;
  out.has_chat_messages = false;
  out.conversation_id.clear();
  out.id.clear();
  out.title.clear();
  out.create_time.reset();
  out.update_time.reset();
  out.current_node.reset();
  out.default_model_slug.clear();
  out.mapping.clear();
  ForFields(value, kConversationFields, [&](int i, Value v) {
    switch (i) {
      case 0:
        ReadText(v, out.conversation_id);
        break;
      case 1:
        ReadText(v, out.id);
        break;
      case 2:
        ReadText(v, out.title);
        break;
      case 3:
        ReadTime(v, out.create_time);
        break;
      case 4:
        ReadTime(v, out.update_time);
        break;
      case 5:
        ReadOptionalText(v, out.current_node);
        break;
      case 6:
        out.mapping.clear();
        // An empty mapping object still counts as readable. If the member is repeated, the last
        // one decides both this flag and the nodes.
        out.readable = v.IsObject();
        if (!out.readable) break;
        out.mapping.reserve(v.Size());
        (void)json::ForEachMember(v, [&](std::string_view key, Value node) -> Status {
          // A key that occurs twice gives two nodes here; ShownMessages settles it when it builds
          // its index.
          ChatGPTNode& read = out.mapping.emplace_back();
          read.id.assign(key);
          ReadNode(node, read);
          return {};
        });
        break;
      case 7:
        ReadText(v, out.default_model_slug);
        break;
      case 8:
        // Only the presence of a value that is not null is recorded; ReadChatGPTExport uses it to
        // recognise a Claude export.
        out.has_chat_messages = !v.IsNull();
        break;
    }
  });
}

namespace {

constexpr std::string_view kConversationsFile = "conversations.json";
constexpr std::string_view kGiveConversations =
    "give conversations.json (or the export .zip or the folder it was unpacked into)";

// The shard number of "conversations-<digits>.json" (its digits), or nullopt for another
// name; "conversations.json" comes before every shard.
std::optional<std::string_view> ShardDigits(std::string_view base) {
  constexpr std::string_view kPrefix = "conversations-";
  constexpr std::string_view kSuffix = ".json";
  // The size test demands at least one digit, so "conversations-.json" is refused, and keeps the
  // lengths in the substr below from wrapping. "conversations-007.json" gives "007".
  if (base.size() <= kPrefix.size() + kSuffix.size() || !base.starts_with(kPrefix) ||
      !base.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      base.substr(kPrefix.size(), base.size() - kPrefix.size() - kSuffix.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

bool IsConversationsFile(std::string_view base) {
  return base == kConversationsFile || ShardDigits(base).has_value();
}

// Conversations files in numeric order of their shards within one folder; everything else
// (and files in different folders) by name.
bool ReadBefore(std::string_view a, std::string_view b) {
  const size_t a_slash = a.find_last_of("/\\") + 1;  // 0 without a folder
  const size_t b_slash = b.find_last_of("/\\") + 1;
  const std::string_view a_dir = a.substr(0, a_slash);
  const std::string_view b_dir = b.substr(0, b_slash);
  // Across folders the whole paths are compared, so shard numbers have no say there.
  if (a_dir != b_dir) return a < b;
  const std::string_view a_base = a.substr(a_slash);
  const std::string_view b_base = b.substr(b_slash);
  // The rank of a name: conversations.json, then the shards by number, then the rest.
  auto rank = [](std::string_view base) {
    if (base == kConversationsFile) return 0;
    return ShardDigits(base) ? 1 : 2;
  };
  const int a_rank = rank(a_base);
  const int b_rank = rank(b_base);
  if (a_rank != b_rank) return a_rank < b_rank;
  if (a_rank == 1) {
    std::string_view a_digits = *ShardDigits(a_base);
    std::string_view b_digits = *ShardDigits(b_base);
    // Leading zeros are dropped so that "007" and "7" count as the same number. For digits that
    // are all zeros find_first_not_of gives npos, and the minimum turns that into the full length,
    // leaving an empty text for zero.
    a_digits.remove_prefix(std::min(a_digits.find_first_not_of('0'), a_digits.size()));
    b_digits.remove_prefix(std::min(b_digits.find_first_not_of('0'), b_digits.size()));
    // Without leading zeros the longer number is the larger one, and equal lengths compare as
    // text: 9 comes before 10. No conversion is made, so a shard number of any length cannot
    // overflow.
    if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
    if (a_digits != b_digits) return a_digits < b_digits;
  }
  // Settles shards of equal number but different spelling, such as "01" before "1", and names of
  // the last rank.
  return a_base < b_base;
}

// Gives the reason and advice for files of an export that are known to hold no conversations, and
// an empty text for any other name. Names are matched exactly, so `base` has to come without its
// folder.
std::string Refuse(std::string_view base) {
  if (base == "chat.html" || base == "user.json" || base == "message_feedback.json" ||
      base == "shared_conversations.json") {
    return "this is " + std::string(base) +
           " of the ChatGPT export, which holds no conversations "
           "to import; " +
           std::string(kGiveConversations);
  }
  if (base == "export_manifest.json") {
    return "this is the manifest of a ChatGPT export, which holds no conversations; give "
           "conversations.json, or the folder or .zip that holds it or its numbered parts "
           "(conversations-000.json, ...)";
  }
  return "";
}

// Built on the first call and shared by all later ones; the reference stays valid until the
// program ends.
const exports::InputRules& Rules() {
  static const exports::InputRules rules{
      .is_conversations = IsConversationsFile,
      .before = ReadBefore,
      .refuse = Refuse,
      .folder_empty =
          [](std::string_view found) {
            return "no conversations.json or conversations-NNN.json in this folder (found: " +
                   std::string(found) +
                   "); give the folder the ChatGPT export was unpacked into, its "
                   "conversations.json or the export .zip";
          },
      .archive_empty =
          [](std::string_view found) {
            return "the archive holds no conversations.json (found: " + std::string(found) +
                   "); give the ChatGPT export archive that holds conversations.json";
          },
  };
  return rules;
}

// The conversations array of a file read whole: the top level, or its "conversations"
// member.
Result<std::optional<Value>> ConversationsArray(Value root) {
  if (root.IsArray()) return std::optional<Value>(root);
  if (root.IsObject()) {
    std::optional<Value> found;
    ForFields(root, std::array<std::string_view, 1>{"conversations"},
              [&](int, Value v) { found = v; });
    // A conversations member that is not an array falls through to the failure, whose message
    // names the type of the top level, not that of the member.
    if (found && found->IsArray()) return found;
  }
  return Fail(
      "not a ChatGPT export: expected an array of conversations, or an object whose "
      "conversations member is one, found " +
      std::string(json::TypeName(root)));
}

}  // namespace

Status ReadChatGPTExport(const std::string& file, const ConversationVisit& visit,
                         const json::ReadProgress& reading) {
  // One record serves the whole export to save allocations. The visitor gets a reference to it,
  // and the next decode overwrites it.
  ChatGPTConversation conversation;
  // Whether every element so far has Claude's messages and no mapping: a Claude export.
  bool any = false;
  bool all_claude = true;
  // The two steps are linked only through `conversation`: take passes on what the last decode left
  // there, so each element must be decoded before it is taken.
  exports::ElementReader reader{
      .decode = [&](Value item) -> Status {
        DecodeChatGPTConversation(item, conversation);
        return {};
      },
      .take =
          [&](int64_t index) {
            any = true;
            // One element that does not look like Claude's turns this off for the rest of the
            // export, across all its files.
            all_claude = all_claude && conversation.has_chat_messages && !conversation.readable;
            return visit(index, conversation);
          },
      .array = ConversationsArray,
      .wrapper = "conversations",
  };
  OVL_TRY(exports::ReadConversationFiles(file, Rules(), reader, reading));
  // Judged only after everything has been read, so the visitor has already seen these elements,
  // each marked unreadable. `any` is needed because `all_claude` starts out true, and an export
  // without conversations would otherwise be reported as Claude's.
  if (any && all_claude) {
    return Fail("reading " + file +
                ": this is a Claude export (its conversations have chat_messages and no "
                "mapping); import it with ovr import claude");
  }
  return {};
}

}  // namespace ovl::chatgpt
