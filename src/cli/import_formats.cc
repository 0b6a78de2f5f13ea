/*
 * Adapts the Claude and ChatGPT export parsers to the one interface the import engine works with.
 * A reader's Read runs its parser and wraps each conversation in a short-lived view, which the
 * engine's visit callback asks for the id, the skip decision and the prepared memory. The readers
 * hold no state, so one constant instance of each, paired with its default base path and
 * provenance, serves the whole program.
 */
#include "cli/import_formats.h"

#include <optional>
#include <utility>

#include "chatgpt/chatgpt.h"
#include "claude/claude.h"
#include "exports/prepare.h"

namespace ovl::cli {

namespace {

// Borrows the parser's conversation without copying it, so a view is valid only as long as that
// conversation is.
class ClaudeConversationView : public import::Conversation {
 public:
  explicit ClaudeConversationView(const claude::ClaudeConversation& conversation)
      : conversation_(conversation) {}

  std::string_view Id() const override { return conversation_.uuid; }
  bool Skipped(bool include_empty) const override {
    return claude::IsSkippedClaudeConversation(conversation_, include_empty);
  }
  import::PreparedMemory Prepare(const import::PrepareOptions& options) const override {
    // The tags are passed by pointer in the options and must be set: they are dereferenced
    // unchecked.
    auto memory = claude::PrepareClaudeMemory(options.base_path, *options.tags,
                                              options.include_empty, conversation_,
                                              options.content_memory);
  // The interface cannot return "no memory", so the caller gets a default-constructed one, not an
  // error.
  if (!memory) return import::PreparedMemory{};
  return import::PreparedMemory{
      std::move(memory->conversation_id), std::move(memory->title), std::move(memory->content),
      std::move(memory->paths),           std::move(memory->tags),  memory->message_count};
}

private : const claude::ClaudeConversation& conversation_;
};  // namespace

class ClaudeReader : public import::ExportReader {
 public:
  // Empty here, while the other reader gives "chatgpt:", which keeps equal ids of the two formats
  // apart: "abc" against "chatgpt:abc".
  std::string_view JournalPrefix() const override { return ""; }
  std::string_view FormatTag() const override { return claude::kClaudeExportTag; }
  std::string ConversationsPath(std::string_view base_path) const override {
    // Uses Claude's own path normalization, where the ChatGPT reader uses the shared one.
    return exports::ConversationsPath(claude::NormalizeClaudePath(base_path));
  }
  std::optional<std::string_view> ConversationIdIn(std::string_view content) const override {
    return claude::ClaudeConversationUUIDIn(content);
  }
  Status Read(const std::string& file, const import::ConversationVisit& visit,
              const json::ReadProgress& reading) const override {
    return claude::ReadClaudeExport(
        file,
        [&](int64_t index, const claude::ClaudeConversation& conversation) {
          // The view is a temporary that ends with this call, so visit must not keep a reference
          // to it. Its result goes back to the parser.
          return visit(index, ClaudeConversationView(conversation));
        },
        reading);
  }
};

// A ChatGPT conversation keeps the branch it shows once made: deciding the skip needs it,
// and preparing uses it again.
class ChatGPTConversationView : public import::Conversation {
 public:
  explicit ChatGPTConversationView(const chatgpt::ChatGPTConversation& conversation)
      : conversation_(conversation) {}

  std::string_view Id() const override { return chatgpt::ChatGPTConversationID(conversation_); }
  bool Skipped(bool include_empty) const override {
    // An unreadable conversation is skipped even when empty ones are included. Tested first, so
    // its branch is not worked out here.
    if (!conversation_.readable) return true;
    // With include_empty set, the branch is not made here but by Prepare, when it first needs it.
    return !include_empty && Shown().empty();
  }
  import::PreparedMemory Prepare(const import::PrepareOptions& options) const override {
    // The last argument points into this view's stored branch, so a branch made by Skipped is not
    // made again.
    auto memory = chatgpt::PrepareChatGPTMemory(options.base_path, *options.tags,
                                                options.include_empty, conversation_,
                                                options.content_memory, &Shown());
  if (!memory) return import::PreparedMemory{};
  return import::PreparedMemory{
      std::move(memory->conversation_id), std::move(memory->title), std::move(memory->content),
      std::move(memory->paths),           std::move(memory->tags),  memory->message_count};
}

private : const std::vector<chatgpt::ShownMessage>&
          Shown() const {
  // Made on first use. An empty branch counts as made too, since the optional then holds an empty
  // list. The store happens without a lock, so a view belongs to one thread at a time.
  if (!shown_) shown_ = chatgpt::ShownMessages(conversation_);
  return *shown_;
}

const chatgpt::ChatGPTConversation& conversation_;
// Mutable because Skipped and Prepare are const, yet either may be the first to fill it.
mutable std::optional<std::vector<chatgpt::ShownMessage>> shown_;
};  // namespace ovl::cli

class ChatGPTReader : public import::ExportReader {
 public:
  std::string_view JournalPrefix() const override { return "chatgpt:"; }
  std::string_view FormatTag() const override { return chatgpt::kChatGPTExportTag; }
  std::string ConversationsPath(std::string_view base_path) const override {
    return exports::ConversationsPath(exports::NormalizePath(base_path));
  }
  std::optional<std::string_view> ConversationIdIn(std::string_view content) const override {
    return chatgpt::ChatGPTConversationIDIn(content);
  }
  Status Read(const std::string& file, const import::ConversationVisit& visit,
              const json::ReadProgress& reading) const override {
    return chatgpt::ReadChatGPTExport(
        file,
        [&](int64_t index, const chatgpt::ChatGPTConversation& conversation) {
          // As with Claude, the view and the branch it keeps are gone once visit returns.
          return visit(index, ChatGPTConversationView(conversation));
        },
        reading);
  }
};

}  // namespace

// The format holds a reference to the reader, so both are static and the reader comes first. They
// are built on the first call, and the returned reference stays valid afterwards.
const ImportFormat& ClaudeFormat() {
  static const ClaudeReader reader;
  static const ImportFormat format{reader, "imports/claude", "claude-export"};
  return format;
}

const ImportFormat& ChatGPTFormat() {
  static const ChatGPTReader reader;
  static const ImportFormat format{reader, "imports/chatgpt", "chatgpt-export"};
  return format;
}

}  // namespace ovl::cli
