/*
 * Turns one decoded conversation into its memory: title, text, paths and tags. The messages are
 * first reduced to views of their trimmed texts, and the title, the message count and the
 * transcript are all taken from that one list, so they agree on which messages count. The views
 * borrow from the conversation, which must stay alive and unchanged while they are in use. The
 * year for the paths comes from integer calendar arithmetic on the timestamp, moved to UTC, with
 * no clock or locale. Path, tag and slug rules are delegated to the exports helpers.
 */
#include "exports/prepare.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "base/text.h"
#include "claude/claude.h"

namespace ovl::claude {

namespace {

// The head line and the UUID label are both written by ContentFrom and looked up by
// ClaudeConversationUUIDIn, so changing either one stops contents written earlier from giving up
// their uuid.
constexpr std::string_view kHeadLine = "Claude conversation import";
constexpr std::string_view kUUIDLine = "Conversation UUID: ";
constexpr std::string_view kUntitledPrefix = "Untitled Claude conversation ";
constexpr std::string_view kNoTextContent = "[no text content]";
constexpr std::string_view kEntrySeparator = "\n\n---\n\n";
constexpr size_t kTitleLimit = 80;

// ---------------------------------------------------------------------------------------
// Preparing

// The texts of the messages that have one, each a view into its message or into `owned`
// (texts joined from content blocks).
struct MessageTexts {
  struct Entry {
    // Borrowed from the vector given to CollectTexts, so that vector must outlive the entry.
    const ClaudeMessage* message;
    std::string_view text;
  };
  std::vector<Entry> entries;
  // A deque because push_back leaves existing elements where they are. In a vector, growth would
  // move the strings, and views into short ones stored inline would dangle. For the same reason a
  // copy of this struct would still view the strings of its source.
  std::deque<std::string> owned;
};

// ExtractClaudeMessageText without a copy when the message's own text is the answer.
std::string_view MessageText(const ClaudeMessage& message, std::deque<std::string>& owned) {
  const std::string_view own = text::Trim(message.text);
  // Blocks are looked at only when the message's own text is blank; the two are never combined.
  if (!own.empty()) return own;
  std::string joined;
  for (const ClaudeContentBlock& block : message.content) {
    // An untyped block counts as text. Blocks "a", one of another type, a blank one and " b " give
    // "a", a blank line and "b".
    if (!block.type.empty() && block.type != "text") continue;
    const std::string_view piece = text::Trim(block.text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined.append("\n\n");
    joined.append(piece);
  }
  if (joined.empty()) return {};
  // The joined text must move into the caller's deque before a view of it is taken, since the
  // local string dies on return.
  owned.push_back(std::move(joined));
  return text::Trim(owned.back());
}

MessageTexts CollectTexts(const std::vector<ClaudeMessage>& messages) {
  MessageTexts texts;
  texts.entries.reserve(messages.size());
  for (const ClaudeMessage& message : messages) {
    const std::string_view t = MessageText(message, texts.owned);
    // Messages without text leave no entry, so the number of entries is the message count and the
    // first entry is the first message with text, not necessarily the first message.
    if (!t.empty()) texts.entries.push_back({&message, t});
  }
  return texts;
}

std::string TitleFrom(const ClaudeConversation& conversation, const MessageTexts& texts) {
  const std::string_view name = text::Trim(conversation.name);
  if (!name.empty()) return std::string(name);
  if (!texts.entries.empty()) return text::Shorten(texts.entries.front().text, kTitleLimit);
  std::string title(kUntitledPrefix);
  title.append(conversation.uuid);
  return title;
}

// A template because std::string and std::pmr::string are distinct types and both are written to.
template <class String>
void AppendSender(String& out, std::string_view sender) {
  // The two senders of real exports, without the general case mapping.
  if (sender == "human") {
    out.append("Human");
  } else if (sender == "assistant") {
    out.append("Assistant");
  } else {
    out.append(FormatClaudeSender(sender));
  }
}

template <class String>
void AppendEntry(String& out, const MessageTexts::Entry& entry) {
  AppendSender(out, entry.message->sender);
  // With a time, an entry reads "Human [2024-01-02T03:04:05Z]:" and then the text on the next
  // line; without one, the brackets are left out too.
  if (!entry.message->created_at.empty()) {
    out.append(" [");
    out.append(entry.message->created_at);
    out.push_back(']');
  }
  out.append(":\n");
  out.append(entry.text);
}

template <class String>
void ContentFrom(std::string_view title, const ClaudeConversation& conversation,
                 const MessageTexts& texts, String& out) {
  const std::string_view summary = text::Trim(conversation.summary);
  // Room for everything, so the (possibly large) text is built without regrowing.
  size_t size = 160 + title.size() + conversation.uuid.size() + conversation.created_at.size() +
                conversation.updated_at.size() + summary.size();
  // The 160 above covers the fixed labels, the count and the placeholder. Here 16 covers the
  // brackets, colon, newline and a label such as "Unknown", and the sender counts twice because
  // case mapping can lengthen it. A low estimate would cost only a reallocation.
  for (const MessageTexts::Entry& entry : texts.entries) {
    size += 16 + 2 * entry.message->sender.size() + entry.message->created_at.size() +
            entry.text.size() + kEntrySeparator.size();
  }
  out.clear();
  out.reserve(size);
  out.append(kHeadLine);
  out.append("\nTitle: ");
  out.append(title);
  out.append("\n");
  out.append(kUUIDLine);
  out.append(conversation.uuid);
  if (!conversation.created_at.empty()) {
    out.append("\nCreated at: ");
    out.append(conversation.created_at);
  }
  if (!conversation.updated_at.empty()) {
    out.append("\nUpdated at: ");
    out.append(conversation.updated_at);
  }
  if (!summary.empty()) {
    out.append("\nSummary: ");
    out.append(summary);
  }
  out.append("\nMessage count: ");
  out.append(std::to_string(texts.entries.size()));
  out.append("\n\nTranscript:\n");
  // The header is still complete when no message has text; the placeholder then stands in for the
  // transcript under a count of 0.
  if (texts.entries.empty()) {
    out.append(kNoTextContent);
    return;
  }
  for (size_t i = 0; i < texts.entries.size(); ++i) {
    if (i > 0) out.append(kEntrySeparator);
    AppendEntry(out, texts.entries[i]);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Checking the length first keeps every index in range. On failure neither `pos` nor `out`
  // changes.
  if (pos + n > s.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  pos += n;
  return true;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be 1 to 12, as it indexes the table.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// C++ division truncates towards zero, so one is taken off when the signs differ and a remainder
// is left: -1 / 86400 is 0, but the floor is -1, the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. 1970-01-01 becomes year 1969: era 4, year of era 369, day of year 306,
  // day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61 and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year of a day counted from 1970-01-01.
int64_t YearFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year. Day 0 has year of era 369, era 4
  // and month 1, so 369 + 1600 + 1 = 1970.
  return yoe + era * 400 + (month <= 2);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Preparing

std::optional<PreparedClaudeMemory> PrepareClaudeMemory(std::string_view base_path,
                                                        const std::vector<std::string>& extra_tags,
                                                        bool include_empty,
                                                        const ClaudeConversation& conversation,
                                                        std::pmr::memory_resource* content_memory) {
  const MessageTexts texts = CollectTexts(conversation.chat_messages);
  const auto count = static_cast<int64_t>(texts.entries.size());
  // This condition must stay in step with IsSkippedClaudeConversation, which answers the same
  // question without collecting texts.
  if (count == 0 && !include_empty && text::IsBlank(conversation.summary)) return std::nullopt;

  std::string title = TitleFrom(conversation, texts);

  std::vector<std::string> tags = exports::BuildTags(kClaudeExportTag, extra_tags, count == 0);

  // Built in place: a pmr string keeps the resource it was made with.
  std::pmr::string content(content_memory);
  ContentFrom(title, conversation, texts, content);
  // The normalised base is a temporary that lives until the end of this statement, long enough for
  // the view passed on.
  std::vector<std::string> paths =
      BuildClaudePaths(NormalizeClaudePath(base_path), title, conversation);
  // The title is moved only now, after the content and paths have read it. Moving the content
  // keeps its memory resource, so the text is not copied.
  return PreparedClaudeMemory{conversation.uuid, std::move(title), std::move(content),
                              std::move(paths),  std::move(tags),  count};
}

std::optional<std::string_view> ClaudeConversationUUIDIn(std::string_view content) {
  return exports::HeaderValue(content, kHeadLine, kUUIDLine);
}

bool IsSkippedClaudeConversation(const ClaudeConversation& conversation, bool include_empty) {
  if (include_empty || !text::IsBlank(conversation.summary)) return false;
  // A message has text when its own text or one of its text blocks is not blank.
  for (const ClaudeMessage& message : conversation.chat_messages) {
    // Returns at the first text found, so nothing is joined or allocated; the block rule repeats
    // the one in MessageText.
    if (!text::IsBlank(message.text)) return false;
    for (const ClaudeContentBlock& block : message.content) {
      if ((block.type.empty() || block.type == "text") && !text::IsBlank(block.text)) return false;
    }
  }
  return true;
}

std::string DeriveClaudeTitle(const ClaudeConversation& conversation) {
  return TitleFrom(conversation, CollectTexts(conversation.chat_messages));
}

std::string ExtractClaudeMessageText(const ClaudeMessage& message) {
  // Holds a text joined from blocks until it has been copied into the result.
  std::deque<std::string> owned;
  return std::string(MessageText(message, owned));
}

std::string FormatClaudeSender(std::string_view sender) { return exports::FormatSender(sender); }

std::vector<std::string> BuildClaudeTranscript(const std::vector<ClaudeMessage>& messages) {
  const MessageTexts texts = CollectTexts(messages);
  std::vector<std::string> entries;
  entries.reserve(texts.entries.size());
  for (const MessageTexts::Entry& entry : texts.entries) {
    std::string out;
    AppendEntry(out, entry);
    entries.push_back(std::move(out));
  }
  return entries;
}

std::string BuildClaudeContent(std::string_view title, const ClaudeConversation& conversation) {
  std::string content;
  ContentFrom(title, conversation, CollectTexts(conversation.chat_messages), content);
  return content;
}

std::string NormalizeClaudePath(std::string_view path) { return exports::NormalizePath(path); }

std::string ClaudeConversationYear(std::string_view timestamp) {
  // YYYY-MM-DDTh[h]:mm:ss[(.|,)d+](Z|(+|-)hh:mm), nothing before or after.
  const std::string_view s = timestamp;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Consumes the character only on a match, so after a failed try the same position can be tested
  // for something else, as the zone check does with 'Z' and then a sign.
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  if (!ReadDigits(s, pos, 4, year) || !expect('-') || !ReadDigits(s, pos, 2, month) ||
      !expect('-') || !ReadDigits(s, pos, 2, day) || !expect('T')) {
    return "";
  }
  if (!ReadDigits(s, pos, 1, hour)) return "";
  // The hour may have one digit or two: "T9:05:00Z" is accepted like "T09:05:00Z".
  if (pos < s.size() && IsDigit(s[pos])) hour = hour * 10 + (s[pos++] - '0');
  if (!expect(':') || !ReadDigits(s, pos, 2, minute) || !expect(':') ||
      !ReadDigits(s, pos, 2, second)) {
    return "";
  }
  // The mark is consumed only with a digit after it; otherwise it stays and fails the zone check,
  // so "05.Z" gives an empty year. The fraction is dropped because it cannot change the day.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && IsDigit(s[pos + 1])) {
    pos += 2;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (expect('Z')) {
    // UTC
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos] == '-';
    ++pos;
    int zone_hours = 0, zone_minutes = 0;
    if (!ReadDigits(s, pos, 2, zone_hours) || !expect(':') ||
        !ReadDigits(s, pos, 2, zone_minutes)) {
      return "";
    }
    if (zone_hours > 24 || zone_minutes > 60) return "";
    offset = (west ? -1 : 1) * (int64_t{zone_hours} * 3600 + zone_minutes * 60);
  } else {
    return "";
  }
  if (pos != s.size()) return "";
  // The month is tested before DaysInMonth is called, which relies on it. A leap second written as
  // 60 is rejected.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return "";
  }
  const int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The year is that of the UTC day: "2024-01-01T00:30:00+01:00" is 23:30 on 31 December, so the
  // result is "2023". Flooring keeps times before 1970 on their own day.
  return std::to_string(YearFromDays(FloorDiv(local - offset, 86400)));
}

std::string SlugifyClaudeTitle(std::string_view title) { return exports::Slugify(title); }

std::vector<std::string> BuildClaudePaths(std::string_view base, std::string_view title,
                                          const ClaudeConversation& conversation) {
  // Only the creation time picks the year. When it does not parse, the year is empty and its path
  // is left out. The base is passed on as given; PrepareClaudeMemory normalises it beforehand.
  return exports::BuildPaths(base, ClaudeConversationYear(conversation.created_at), title);
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& items) {
  return exports::UniqueNonEmptyStrings(items);
}

}  // namespace ovl::claude
