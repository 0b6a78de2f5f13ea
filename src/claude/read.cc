/*
 * Turns a parsed JSON export into conversation records and, from those, prepared memories. One
 * Decoder fills a single ClaudeConversation over and over, so a visitor sees each record only
 * until the next one is decoded. The decoder can be driven two ways: directly over a JSON root, or
 * through the callbacks that ReadClaudeExport hands to the shared export reader.
 * PrepareClaudeExport sits on top of the latter, applying the limit and keeping the counts. Errors
 * travel back as Status or Result values, and visits made before an error are not undone here.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "base/text.h"
#include "claude/claude.h"
#include "exports/sources.h"

namespace ovl::claude {

namespace {

// ---------------------------------------------------------------------------------------
// Decoding

using json::Value;

// Decodes records in place, reusing the strings and lists of the previous conversation so
// that a long export costs few allocations: messages dropped from one conversation are kept
// aside with their buffers and handed to the next.
class Decoder {
 public:
  // The strings are cleared up front because a key absent from the JSON never reaches its field
  // reader, and the previous conversation's value would show through. The message list is left
  // filled on purpose: Messages overwrites its records in place.
  Status Conversation(Value value, ClaudeConversation& out) {
    out.uuid.clear();
    out.name.clear();
    out.summary.clear();
    out.created_at.clear();
    out.updated_at.clear();
    ConversationTarget target{this, &out, false, false};
    // Reset before decoding, so that a record that fails part way cannot leave the previous
    // conversation's answer behind.
    last_foreign_ = false;
    OVL_TRY(json::DecodeRecord<ConversationTarget>(value, "ClaudeConversation", kConversationFields,
                                                   target));
    // Without a chat_messages key, Messages never ran and the list still holds the previous
    // conversation's messages; this moves them to the spares.
    if (!target.have_messages) Resize(out.chat_messages, 0);
    last_foreign_ = !target.have_messages && target.have_mapping;
    return {};
  }

  // Whether the conversation last decoded had no messages but a "mapping" object: the shape
  // of another assistant's export.
  bool LastWasForeign() const { return last_foreign_; }

 private:
  // What the conversation's fields read into: the record, and the decoder for its list.
  struct ConversationTarget {
    Decoder* decoder;
    ClaudeConversation* out;
    bool have_messages;
    bool have_mapping;
  };
  // have_content tells Message whether Blocks has already dealt with the content list, or whether
  // it still holds blocks of an earlier message.
  struct MessageTarget {
    ClaudeMessage* out;
    bool have_content;
  };

  // A field that reads a string member of the record behind a target.
  template <class Target, auto Member>
  static constexpr json::Field<Target> Text(std::string_view name) {
    // Member is a template argument, not a captured variable, so the lambda has no state and the
    // tables can be constexpr.
    return {name, [](Value v, std::string_view n, Target& t) {
              return json::Read(v, n, (*t.out).*Member);
            }};
  }

  // The fields of each record, defined below the class (their readers call its members).
  static const json::Field<ConversationTarget> kConversationFields[7];
  // The array sizes are repeated at the definitions and must agree with them, so adding a field
  // means raising both numbers.
  static const json::Field<MessageTarget> kMessageFields[5];
  static const json::Field<ClaudeContentBlock> kBlockFields[2];

  // Overwrites from the front and then trims to the number read. If the last conversation had 5
  // messages and this one has 3, records 0 to 2 are reused and 2 go to the spares. If the next has
  // 6, it reuses 3, takes those 2 back and creates 1.
  Status Messages(Value value, std::vector<ClaudeMessage>& out) {
    auto is_array = json::ExpectArray(value, "field chat_messages of type []ClaudeMessage");
    if (!is_array) return Fail(is_array.error());
    size_t count = 0;
    if (*is_array) {
      OVL_TRY(json::ForEachItem(value, [&](Value item) -> Status {
        // Growing comes before the element reference is taken, since growth can reallocate the
        // vector and would leave an earlier reference dangling.
        if (count == out.size()) Resize(out, count + 1);
        return Message(item, out[count++]);
      }));
    }
    // Also covers a value that is accepted without being an array: count is still 0, so the list
    // is emptied.
    Resize(out, count);
    return {};
  }

  // The record passed in may be a reused one or a spare with old text in it, so whatever the JSON
  // does not set has to be emptied here.
  static Status Message(Value value, ClaudeMessage& out) {
    out.uuid.clear();
    out.text.clear();
    out.sender.clear();
    out.created_at.clear();
    MessageTarget target{&out, false};
    OVL_TRY(json::DecodeRecord<MessageTarget>(value, "ClaudeMessage", kMessageFields, target));
    if (!target.have_content) out.content.clear();
    return {};
  }

  // Works like Messages, but surplus blocks are destroyed rather than kept: the spares hold whole
  // messages, along with whatever blocks are still in them.
  static Status Blocks(Value value, std::vector<ClaudeContentBlock>& out) {
    auto is_array = json::ExpectArray(value, "field content of type []ClaudeContentBlock");
    if (!is_array) return Fail(is_array.error());
    size_t count = 0;
    if (*is_array) {
      OVL_TRY(json::ForEachItem(value, [&](Value item) -> Status {
        if (count == out.size()) out.emplace_back();
        return Block(item, out[count++]);
      }));
    }
    out.resize(count);
    return {};
  }

  static Status Block(Value value, ClaudeContentBlock& out) {
    out.type.clear();
    out.text.clear();
    return json::DecodeRecord<ClaudeContentBlock>(value, "ClaudeContentBlock", kBlockFields, out);
  }

  // Grows or shrinks `messages` to `size`, moving records between it and the spares.
  void Resize(std::vector<ClaudeMessage>& messages, size_t size) {
    // Records move with their old contents, so whoever grows the list must overwrite what it gets,
    // as Messages does through Message. The order in which spares come back therefore does not
    // matter.
    while (messages.size() > size) {
      spare_.push_back(std::move(messages.back()));
      messages.pop_back();
    }
    while (messages.size() < size) {
      if (spare_.empty()) {
        messages.emplace_back();
      } else {
        messages.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
  }

  std::vector<ClaudeMessage> spare_;
  bool last_foreign_ = false;
};

constexpr json::Field<Decoder::ConversationTarget> Decoder::kConversationFields[7] = {
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::uuid>("uuid"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::name>("name"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::summary>("summary"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::created_at>("created_at"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::updated_at>("updated_at"),
    {"chat_messages",
     [](Value v, std::string_view, Decoder::ConversationTarget& t) {
       // Set before decoding and whatever the value is, so the key's mere presence keeps the
       // conversation from counting as foreign.
       t.have_messages = true;
       return t.decoder->Messages(v, t.out->chat_messages);
     }},
    // Not read: only noted, to tell another format's export.
    {"mapping",
     [](Value v, std::string_view, Decoder::ConversationTarget& t) -> Status {
       // A mapping that is null, a list or a string does not count as the other format's shape.
       t.have_mapping = v.IsObject();
       return {};
     }},
};

constexpr json::Field<Decoder::MessageTarget> Decoder::kMessageFields[5] = {
    Decoder::Text<Decoder::MessageTarget, &ClaudeMessage::uuid>("uuid"),
    Decoder::Text<Decoder::MessageTarget, &ClaudeMessage::text>("text"),
    {"content",
     [](Value v, std::string_view, Decoder::MessageTarget& t) {
       t.have_content = true;
       return Decoder::Blocks(v, t.out->content);
     }},
    Decoder::Text<Decoder::MessageTarget, &ClaudeMessage::sender>("sender"),
    Decoder::Text<Decoder::MessageTarget, &ClaudeMessage::created_at>("created_at"),
};

constexpr json::Field<ClaudeContentBlock> Decoder::kBlockFields[2] = {
    json::Bind<&ClaudeContentBlock::type>("type"),
    json::Bind<&ClaudeContentBlock::text>("text"),
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

Status ForEachClaudeConversation(json::Value root,
                                 const std::function<void(const ClaudeConversation&)>& visit) {
  // A root that is accepted without being an array gives success with no visits.
  auto is_array = json::ExpectArray(root, "[]ClaudeConversation");
  if (!is_array) return Fail(is_array.error());
  if (!*is_array) return {};
  Decoder decoder;
  ClaudeConversation conversation;
  return json::ForEachItem(root, [&](Value item) -> Status {
    OVL_TRY(decoder.Conversation(item, conversation));
    visit(conversation);
    return {};
  });
}

Result<std::vector<ClaudeConversation>> DecodeClaudeConversations(json::Value root) {
  std::vector<ClaudeConversation> out;
  // The visitor has to copy: the conversation it is given is overwritten by the next decode.
  auto decoded = ForEachClaudeConversation(
      root, [&out](const ClaudeConversation& conversation) { out.push_back(conversation); });
  if (!decoded) return Fail(std::move(decoded).error());
  return out;
}

Result<std::vector<ClaudeConversation>> LoadClaudeConversations(const std::string& file) {
  auto doc = exports::ReadJSONFile(file);
  if (!doc) return Fail(std::move(doc).error());
  auto conversations = DecodeClaudeConversations(doc->root());
  // Only decoding errors get the "parsing" prefix; a failure from ReadJSONFile is passed on as it
  // came.
  if (!conversations) return Wrap("parsing " + file, std::move(conversations).error());
  return conversations;
}

namespace {

// "conversations.json", "conversations-000.json", "claude_conversations.json".
bool IsConversationsName(std::string_view base) {
  // Matches the word anywhere in the name and is case-sensitive: "old-conversations-2.json"
  // passes, "Conversations.json" does not.
  return base.find("conversations") != std::string::npos && base.ends_with(".json");
}

// The first three names must match exactly, while a manifest needs just the prefix and the
// extension, so "manifest-1.json" is caught as well.
std::string Refuse(std::string_view base) {
  if (base == "users.json" || base == "projects.json" || base == "memories.json") {
    return "this is " + std::string(base) +
           " of the export, which holds no conversations; give conversations.json (or "
           "the export .zip or the folder it was unpacked into)";
  }
  if (base.starts_with("manifest") && base.ends_with(".json")) {
    return "this is the download manifest of a split export; download the archives it "
           "lists first, then give their folder (or each conversations archive)";
  }
  return "";
}

const exports::InputRules& Rules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const exports::InputRules rules{
      .is_conversations = IsConversationsName,
      .before = nullptr,
      .refuse = Refuse,
      .folder_empty =
          [](std::string_view found) {
            return "no conversations.json or conversations archive in this folder (found: " +
                   std::string(found) +
                   "); give the folder the export was unpacked into, its conversations.json or "
                   "the export .zip";
          },
      .archive_empty =
          [](std::string_view found) {
            return "the archive holds no conversations.json (found: " + std::string(found) +
                   "); give the export archive that holds conversations.json, or the "
                   "conversations archive of a split export";
          },
  };
  return rules;
}

}  // namespace

Status ReadClaudeExport(const std::string& file, const ConversationVisit& visit,
                        const json::ReadProgress& reading) {
  Decoder decoder;
  ClaudeConversation conversation;
  // Whether every conversation so far has a mapping and no messages: another format.
  bool any = false;
  // Starts true and can only turn false, so one conversation with chat_messages settles it for the
  // whole run. An export without conversations would leave it true, which is why the check at the
  // end also needs any.
  bool all_foreign = true;
  // decode and take share the decoder and the conversation, so take must run after the decode of
  // its own item and before the next one.
  exports::ElementReader reader{
      .decode = [&](json::Value item) { return decoder.Conversation(item, conversation); },
      .take =
          [&](int64_t index) {
            any = true;
            all_foreign = all_foreign && decoder.LastWasForeign();
            return visit(index, conversation);
          },
      .array = [](json::Value root) -> Result<std::optional<json::Value>> {
        auto is_array = json::ExpectArray(root, "[]ClaudeConversation");
        if (!is_array) return Fail(std::move(is_array).error());
        if (!*is_array) return std::optional<json::Value>();
        return std::optional<json::Value>(root);
      },
      .wrapper = {},
  };
  OVL_TRY(exports::ReadConversationFiles(file, Rules(), reader, reading));
  // Known only once the reading is over, so visit has already been called for the foreign
  // conversations; a caller must discard what it gathered when this fails.
  if (any && all_foreign) {
    return Fail("reading " + file +
                ": this is a ChatGPT export (its conversations have a mapping and no "
                "chat_messages); import it with ovr import chatgpt");
  }
  return {};
}

Result<PreparedClaudeExport> PrepareClaudeExport(const std::string& file,
                                                 std::string_view base_path,
                                                 const std::vector<std::string>& extra_tags,
                                                 int64_t limit, bool include_empty,
                                                 std::pmr::memory_resource* content_memory,
                                                 const json::ReadProgress& reading) {
  PreparedClaudeExport out;
  // Runs parallel to out.prepared, one place per memory, in rising order; the two must be pushed
  // and popped together.
  std::vector<int64_t> places;  // the place of each prepared memory
  int64_t next = 0;             // the first place not yet visited
  OVL_TRY(ReadClaudeExport(
      file,
      [&](int64_t index, const ClaudeConversation& conversation) -> Status {
        // A source read again from its start: what its first reading gave is undone.
        while (!places.empty() && places.back() >= index) {
          places.pop_back();
          out.prepared.pop_back();
        }
        // Assigned from the index rather than incremented, so conversations visited a second time
        // are not counted twice. It precedes the limit check, hence the min at the end.
        next = index + 1;
        // Conversations past the limit are decoded (the file must still be valid) but
        // neither prepared nor counted.
        if (limit > 0 && index >= limit) return {};
        auto prepared =
            PrepareClaudeMemory(base_path, extra_tags, include_empty, conversation, content_memory);
        // An empty result is not an error: the conversation is left out and shows up in skipped.
        if (prepared) {
          out.prepared.push_back(std::move(*prepared));
          places.push_back(index);
        }
        return {};
      },
      reading));
  // With limit 10 and 25 conversations, next is 25 and scanned is 10; if 7 were prepared, skipped
  // is 3. With 4 conversations, scanned is 4.
  out.scanned = limit > 0 ? std::min(next, limit) : next;
  out.skipped = out.scanned - static_cast<int64_t>(out.prepared.size());
  return out;
}

}  // namespace ovl::claude
