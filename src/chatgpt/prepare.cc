/*
 * Turns one decoded conversation into a memory made of a header, a transcript, paths and tags.
 * ShownMessages does the tree work: it indexes the nodes by id, gets an end node from StartNode,
 * climbs the parents and keeps the messages that pass IsShownMessage and give text in
 * ChatGPTMessageText. PrepareChatGPTMemory takes that list, or one its caller has already made,
 * and derives the title, times, labels and content from it. The roles in the list are views into
 * the conversation, which must stay alive and unchanged while the list is used.
 */
#include "exports/prepare.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "chatgpt/chatgpt.h"

namespace ovl::chatgpt {

namespace {

// PrepareChatGPTMemory writes this line and kIDLine, and ChatGPTConversationIDIn passes both on to
// find the ID again. If either changes, contents written before the change no longer match what is
// looked for.
constexpr std::string_view kHeadLine = "ChatGPT conversation import";
constexpr std::string_view kIDLine = "Conversation ID: ";
constexpr std::string_view kUntitledPrefix = "Untitled ChatGPT conversation ";
constexpr std::string_view kNoTextContent = "[no text content]";
constexpr std::string_view kEntrySeparator = "\n\n---\n\n";
// In bytes, including the ellipsis that Shorten adds.
constexpr size_t kTitleLimit = 80;
// 9999-12-31T23:59:59Z: later times are no times.
constexpr int64_t kLastSecond = 253402300799;
// U+E200 and U+E201, which open and close a citation marker.
constexpr std::string_view kCitationOpen = "\xEE\x88\x80";
constexpr std::string_view kCitationClose = "\xEE\x88\x81";

// Kinds of content that only tools and the model see.
constexpr std::string_view kHiddenKinds[] = {
    "execution_output",       "tether_browsing_display",
    "tether_quote",           "sonic_webpage",
    "system_error",           "thoughts",
    "reasoning_recap",        "user_editable_context",
    "model_editable_context",
};

// Rounds towards minus infinity, where the built-in division rounds towards zero: for -1 and 86400
// the quotient is 0 with a non-zero remainder and differing signs, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Appends a placeholder on a line of its own: a line feed before it unless the text is
// empty or ends with one; the one after it is left to the next piece.
void AppendPlaceholder(std::string& out, std::string_view placeholder, bool& pending_newline) {
  // The owed line feed is written first, so the check below sees it and adds no second one. Two
  // images in a row give "[image]\n[image]".
  if (pending_newline) out.push_back('\n');
  pending_newline = false;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(placeholder);
  pending_newline = true;
}

// Appends message text as it is, paying the line feed owed by a placeholder only when the piece
// does not start with one: "a", an image, "b" give "a\n[image]\nb". An empty piece leaves the debt
// standing for the next one, and a debt left at the end of the message is never written.
void AppendPiece(std::string& out, std::string_view piece, bool& pending_newline) {
  if (piece.empty()) return;
  if (pending_newline && piece.front() != '\n') out.push_back('\n');
  pending_newline = false;
  out.append(piece);
}

// Removes every span from U+E200 to the next U+E201, both included.
std::string RemoveCitations(std::string text) {
  size_t open = text.find(kCitationOpen);
  if (open == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (open != std::string::npos) {
    const size_t close = text.find(kCitationClose, open + kCitationOpen.size());
    // An opening marker that is never closed is kept along with all the text after it.
    if (close == std::string::npos) break;
    out.append(text, from, open - from);
    from = close + kCitationClose.size();
    open = text.find(kCitationOpen, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string_view AttachmentName(const ChatGPTMessage& message, std::string_view asset_id) {
  // Without this, an image with no asset id would take the name of an attachment whose id is empty
  // too.
  if (asset_id.empty()) return {};
  for (const ChatGPTAttachment& attachment : message.attachments) {
    if (attachment.id == asset_id) return attachment.name;
  }
  return {};
}

// The node to start the branch from: current_node when it names a node, else the leaf whose
// message is the latest (ties: the greatest node id). -1 for none.
ptrdiff_t StartNode(const ChatGPTConversation& conversation,
                    const std::unordered_map<std::string_view, size_t>& by_id) {
  if (conversation.current_node) {
    if (auto found = by_id.find(*conversation.current_node); found != by_id.end())
      return static_cast<ptrdiff_t>(found->second);
  }
  // A leaf is an id that no node names as its parent, so all parent links are gathered before any
  // node is judged.
  std::unordered_set<std::string_view> parents;
  for (const ChatGPTNode& node : conversation.mapping) {
    if (node.parent) parents.insert(*node.parent);
  }
  ptrdiff_t best = -1;
  std::optional<double> best_time;
  // The map has no fixed order; the comparison by id below makes the choice the same on every run.
  for (const auto& [id, index] : by_id) {
    if (parents.contains(id)) continue;
    const ChatGPTNode& node = conversation.mapping[index];
    std::optional<double> time;
    if (node.message) time = node.message->create_time;
    // An empty optional compares less than any number, so a leaf without a time loses to one that
    // has a time. The first leaf met is taken whatever its time.
    const bool later =
        best < 0 || time > best_time ||
        (time == best_time && id > conversation.mapping[static_cast<size_t>(best)].id);
    if (later) {
      best = static_cast<ptrdiff_t>(index);
      best_time = time;
    }
  }
  return best;
}

}  // namespace

bool IsShownMessage(const ChatGPTMessage& message) {
  if (message.role == "system" || message.role == "tool") return false;
  if (message.hidden) return false;
  // A message without a recipient passes; a recipient that is present must be exactly "all".
  if (message.recipient && *message.recipient != "all") return false;
  for (const std::string_view kind : kHiddenKinds) {
    if (message.content_type == kind) return false;
  }
  return true;
}

// Builds the raw text by content type, then removes citations and trims. A type other than the
// three handled here gives an empty string, which makes ShownMessages drop the message.
std::string ChatGPTMessageText(const ChatGPTMessage& message) {
  std::string out;
  if (message.content_type == "text" || message.content_type == "multimodal_text") {
    bool pending_newline = false;
    for (const ChatGPTPart& part : message.parts) {
      switch (part.kind) {
        case ChatGPTPart::Kind::kNone:
          break;
        case ChatGPTPart::Kind::kText:
          AppendPiece(out, part.text, pending_newline);
          break;
        case ChatGPTPart::Kind::kImage: {
          const std::string_view name = AttachmentName(message, part.asset_id);
          // The joined string is a temporary that lives until the call returns, long enough for
          // the view the function takes.
          AppendPlaceholder(out, name.empty() ? "[image]" : "[image: " + std::string(name) + "]",
                            pending_newline);
          break;
        }
        case ChatGPTPart::Kind::kOther:
          AppendPlaceholder(out, "[attachment]", pending_newline);
          break;
      }
    }
  } else if (message.content_type == "code") {
    out.append("```");
    if (!message.language.empty() && message.language != "unknown") out.append(message.language);
    out.push_back('\n');
    out.append(message.text);
    out.append("\n```");
  } else {
    return {};
  }
  // Citations go before trimming, so that the blank in front of a marker at the end of the text is
  // trimmed as well.
  out = RemoveCitations(std::move(out));
  const std::string_view trimmed = text::Trim(out);
  // An equal size means nothing was trimmed, and the string is returned without another copy.
  // Otherwise the view points into `out` and must be copied.
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

std::optional<int64_t> ChatGPTSeconds(std::optional<double> time) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // too.
  if (!time || !(*time > 0)) return std::nullopt;
  double seconds = *time;
  // For example 1741942800000 is taken as milliseconds and becomes 1741942800, which is
  // 2025-03-14T09:00:00Z.
  if (seconds > 1e11) seconds /= 1000;
  seconds = std::floor(seconds);
  // Checked before the cast, since converting a double outside the range of int64_t is undefined.
  // Infinity ends here as well.
  if (seconds > static_cast<double>(kLastSecond)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

std::string FormatUTC(int64_t seconds) {
  // Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t of_day = seconds - days * 86400;
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so month lengths follow one formula. Day 20161 gives z = 739629, era 5, doe 9144, yoe
  // 25, doy 13 and mp 0: 2025-03-14.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year; the line below adds that year.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  // Years run from 1970 to 9999 here: four digits, as every other field has two.
  auto digits = [](std::string& out, int64_t value, int width) {
    std::string text = std::to_string(value);
    // The size check also keeps the unsigned subtraction from wrapping.
    if (text.size() < static_cast<size_t>(width)) out.append(width - text.size(), '0');
    out.append(text);
  };
  std::string out;
  out.reserve(20);
  digits(out, year, 4);
  out.push_back('-');
  digits(out, month, 2);
  out.push_back('-');
  digits(out, day, 2);
  out.push_back('T');
  digits(out, of_day / 3600, 2);
  out.push_back(':');
  digits(out, of_day / 60 % 60, 2);
  out.push_back(':');
  digits(out, of_day % 60, 2);
  out.push_back('Z');
  return out;
}

std::string_view ChatGPTConversationID(const ChatGPTConversation& conversation) {
  if (!conversation.conversation_id.empty()) return conversation.conversation_id;
  return conversation.id;
}

std::vector<ShownMessage> ShownMessages(const ChatGPTConversation& conversation) {
  std::vector<ShownMessage> shown;
  if (!conversation.readable || conversation.mapping.empty()) return shown;
  // The keys are views of the ids in `mapping`, so the map is valid only as long as the
  // conversation is not changed.
  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(conversation.mapping.size());
  for (size_t i = 0; i < conversation.mapping.size(); ++i) {
    by_id.insert_or_assign(conversation.mapping[i].id, i);  // a repeated id: the last one
  }
  std::vector<size_t> branch;
  // Guards against parent links that form a loop: the climb ends at the first node it meets again,
  // as it does at a parent that is missing or unknown.
  std::vector<bool> seen(conversation.mapping.size(), false);
  ptrdiff_t at = StartNode(conversation, by_id);
  while (at >= 0 && !seen[static_cast<size_t>(at)]) {
    const auto index = static_cast<size_t>(at);
    seen[index] = true;
    branch.push_back(index);
    const ChatGPTNode& node = conversation.mapping[index];
    at = -1;
    if (node.parent) {
      if (auto parent = by_id.find(*node.parent); parent != by_id.end())
        at = static_cast<ptrdiff_t>(parent->second);
    }
  }
  // The climb collected the nodes from leaf to root, so walking it backwards gives the order of
  // the talk. Nodes without a shown message were still needed as links.
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const ChatGPTNode& node = conversation.mapping[*it];
    if (!node.message || !IsShownMessage(*node.message)) continue;
    std::string text = ChatGPTMessageText(*node.message);
    if (text.empty()) continue;
    shown.push_back(ShownMessage{node.message->role, ChatGPTSeconds(node.message->create_time),
                                 std::move(text)});
  }
  return shown;
}

// Has to give the same answer as the two early returns of PrepareChatGPTMemory. With
// `include_empty` the messages need not be built at all.
bool IsSkippedChatGPTConversation(const ChatGPTConversation& conversation, bool include_empty) {
  if (!conversation.readable) return true;
  if (include_empty) return false;
  return ShownMessages(conversation).empty();
}

std::optional<PreparedChatGPTMemory> PrepareChatGPTMemory(
    std::string_view base_path, const std::vector<std::string>& extra_tags, bool include_empty,
    const ChatGPTConversation& conversation, std::pmr::memory_resource* content_memory,
    const std::vector<ShownMessage>* shown) {
  if (!conversation.readable) return std::nullopt;
  // Declared outside the branch because `shown` may point to it until the function ends.
  std::vector<ShownMessage> made;
  if (shown == nullptr) {
    made = ShownMessages(conversation);
    shown = &made;
  }
  const auto count = static_cast<int64_t>(shown->size());
  if (count == 0 && !include_empty) return std::nullopt;
  const std::string_view id = ChatGPTConversationID(conversation);

  std::string title(text::Trim(conversation.title));
  if (title.empty()) {
    // Only the first user message is considered for the title. When none is shown, the title is
    // made from the ID instead.
    for (const ShownMessage& message : *shown) {
      if (message.role != "user") continue;
      title = text::Shorten(message.text, kTitleLimit);
      break;
    }
  }
  if (title.empty()) {
    title.assign(kUntitledPrefix);
    title.append(id);
  }

  // The conversation's own times, else the earliest and latest of its messages.
  std::optional<int64_t> created = ChatGPTSeconds(conversation.create_time);
  std::optional<int64_t> updated = ChatGPTSeconds(conversation.update_time);
  for (const ShownMessage& message : *shown) {
    if (!message.time) continue;
    // Tests the conversation's own time rather than `created`, which this loop fills itself. The
    // two ends are settled apart: with a create_time but no update_time, the first stays and the
    // second becomes the latest message time.
    if (!ChatGPTSeconds(conversation.create_time) && (!created || *message.time < *created))
      created = message.time;
    if (!ChatGPTSeconds(conversation.update_time) && (!updated || *message.time > *updated))
      updated = message.time;
  }
  const std::string created_at = created ? FormatUTC(*created) : "";
  const std::string updated_at = updated ? FormatUTC(*updated) : "";
  const std::string_view model = text::Trim(conversation.default_model_slug);

  std::vector<std::string> labels;
  labels.reserve(shown->size());
  // An estimate used only to reserve space; if it falls short the string grows as usual.
  size_t size = 200 + 2 * title.size() + 2 * id.size() + model.size();
  for (const ShownMessage& message : *shown) {
    labels.push_back(exports::FormatSender(message.role));
    size += 32 + labels.back().size() + message.text.size() + kEntrySeparator.size();
  }
  // The string keeps this allocator when it is moved into the result, so `content_memory` must
  // outlive the returned memory.
  std::pmr::string content(content_memory);
  content.reserve(size);
  content.append(kHeadLine);
  content.append("\nTitle: ");
  content.append(title);
  content.append("\n");
  content.append(kIDLine);
  content.append(id);
  if (!created_at.empty()) content.append("\nCreated at: ").append(created_at);
  if (!updated_at.empty()) content.append("\nUpdated at: ").append(updated_at);
  if (!model.empty()) content.append("\nModel: ").append(model);
  content.append("\nMessage count: ").append(std::to_string(count));
  content.append("\n\nTranscript:\n");
  // Reached only with `include_empty`, as an empty list has otherwise returned above.
  if (shown->empty()) content.append(kNoTextContent);
  for (size_t i = 0; i < shown->size(); ++i) {
    const ShownMessage& message = (*shown)[i];
    if (i > 0) content.append(kEntrySeparator);
    content.append(labels[i]);
    if (message.time) content.append(" [").append(FormatUTC(*message.time)).append("]");
    content.append(":\n");
    content.append(message.text);
  }

  // FormatUTC pads the year to four digits, so the first four characters are the year; without a
  // creation time it is left empty. This must come before the return, which moves `title` away.
  std::vector<std::string> paths = exports::BuildPaths(
      exports::NormalizePath(base_path), created_at.empty() ? "" : created_at.substr(0, 4), title);
  std::vector<std::string> tags = exports::BuildTags(kChatGPTExportTag, extra_tags, count == 0);
  return PreparedChatGPTMemory{std::string(id),  std::move(title), std::move(content),
                               std::move(paths), std::move(tags),  count};
}

std::optional<std::string_view> ChatGPTConversationIDIn(std::string_view content) {
  return exports::HeaderValue(content, kHeadLine, kIDLine);
}

}  // namespace ovl::chatgpt
