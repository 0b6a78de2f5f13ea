#include "claude/claude.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "base/text.h"
#include "claude/zip_archive.h"
#include "platform/files.h"
#include "platform/input_file.h"

namespace ovl::claude {

namespace {

constexpr std::string_view kTagImport = "import";
constexpr std::string_view kTagClaudeExport = "claude-export";
constexpr std::string_view kTagEmpty = "empty-conversation";
constexpr std::string_view kUntitledPrefix = "Untitled Claude conversation ";
constexpr std::string_view kNoTextContent = "[no text content]";
constexpr std::string_view kEntrySeparator = "\n\n---\n\n";
constexpr size_t kTitleLimit = 80;
constexpr size_t kSlugLimit = 60;

// ---------------------------------------------------------------------------------------
// Decoding

using json::Value;

// Decodes records in place, reusing the strings and lists of the previous conversation so
// that a long export costs few allocations: messages dropped from one conversation are kept
// aside with their buffers and handed to the next.
class Decoder {
 public:
  Status Conversation(Value value, ClaudeConversation& out) {
    out.uuid.clear();
    out.name.clear();
    out.summary.clear();
    out.created_at.clear();
    out.updated_at.clear();
    ConversationTarget target{this, &out, false};
    OVL_TRY(json::DecodeRecord<ConversationTarget>(value, "ClaudeConversation", kConversationFields,
                                                   target));
    if (!target.have_messages) Resize(out.chat_messages, 0);
    return {};
  }

 private:
  // What the conversation's fields read into: the record, and the decoder for its list.
  struct ConversationTarget {
    Decoder* decoder;
    ClaudeConversation* out;
    bool have_messages;
  };
  struct MessageTarget {
    ClaudeMessage* out;
    bool have_content;
  };

  // A field that reads a string member of the record behind a target.
  template <class Target, auto Member>
  static constexpr json::Field<Target> Text(std::string_view name) {
    return {name, [](Value v, std::string_view n, Target& t) {
              return json::Read(v, n, (*t.out).*Member);
            }};
  }

  // The fields of each record, defined below the class (their readers call its members).
  static const json::Field<ConversationTarget> kConversationFields[6];
  static const json::Field<MessageTarget> kMessageFields[5];
  static const json::Field<ClaudeContentBlock> kBlockFields[2];

  Status Messages(Value value, std::vector<ClaudeMessage>& out) {
    auto is_array = json::ExpectArray(value, "field chat_messages of type []ClaudeMessage");
    if (!is_array) return Fail(is_array.error());
    size_t count = 0;
    if (*is_array) {
      OVL_TRY(json::ForEachItem(value, [&](Value item) -> Status {
        if (count == out.size()) Resize(out, count + 1);
        return Message(item, out[count++]);
      }));
    }
    Resize(out, count);
    return {};
  }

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
};

constexpr json::Field<Decoder::ConversationTarget> Decoder::kConversationFields[6] = {
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::uuid>("uuid"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::name>("name"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::summary>("summary"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::created_at>("created_at"),
    Decoder::Text<Decoder::ConversationTarget, &ClaudeConversation::updated_at>("updated_at"),
    {"chat_messages",
     [](Value v, std::string_view, Decoder::ConversationTarget& t) {
       t.have_messages = true;
       return t.decoder->Messages(v, t.out->chat_messages);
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

// Reads and parses the export file; the file bytes are released once parsed. The parser
// reads the bytes in place when the buffer has room for its padding, else from a copy.
Result<json::Document> ReadExport(const std::string& file) {
  auto bytes = files::ReadFile(file);
  if (!bytes) return Wrap("reading " + file, std::move(bytes).error());
  auto parsed = json::ParseWholeInPlace(*bytes, bytes->capacity() - bytes->size());
  if (!parsed) return Wrap("parsing " + file, std::move(parsed).error());
  return std::move(*parsed);
}

// ---------------------------------------------------------------------------------------
// Preparing

// The texts of the messages that have one, each a view into its message or into `owned`
// (texts joined from content blocks).
struct MessageTexts {
  struct Entry {
    const ClaudeMessage* message;
    std::string_view text;
  };
  std::vector<Entry> entries;
  std::deque<std::string> owned;
};

// ExtractClaudeMessageText without a copy when the message's own text is the answer.
std::string_view MessageText(const ClaudeMessage& message, std::deque<std::string>& owned) {
  const std::string_view own = text::Trim(message.text);
  if (!own.empty()) return own;
  std::string joined;
  for (const ClaudeContentBlock& block : message.content) {
    if (!block.type.empty() && block.type != "text") continue;
    const std::string_view piece = text::Trim(block.text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined.append("\n\n");
    joined.append(piece);
  }
  if (joined.empty()) return {};
  owned.push_back(std::move(joined));
  return text::Trim(owned.back());
}

MessageTexts CollectTexts(const std::vector<ClaudeMessage>& messages) {
  MessageTexts texts;
  texts.entries.reserve(messages.size());
  for (const ClaudeMessage& message : messages) {
    const std::string_view t = MessageText(message, texts.owned);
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
  for (const MessageTexts::Entry& entry : texts.entries) {
    size += 16 + 2 * entry.message->sender.size() + entry.message->created_at.size() +
            entry.text.size() + kEntrySeparator.size();
  }
  out.clear();
  out.reserve(size);
  out.append("Claude conversation import\nTitle: ");
  out.append(title);
  out.append("\nConversation UUID: ");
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
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year of a day counted from 1970-01-01.
int64_t YearFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2);
}

void TrimHyphens(std::string& s) {
  const size_t begin = s.find_first_not_of('-');
  if (begin == std::string::npos) {
    s.clear();
    return;
  }
  const size_t end = s.find_last_not_of('-');
  s = s.substr(begin, end - begin + 1);
}

void AppendUnique(std::vector<std::string>& out, std::string_view item) {
  const std::string_view trimmed = text::Trim(item);
  if (trimmed.empty()) return;
  for (const std::string& kept : out) {
    if (kept == trimmed) return;
  }
  out.emplace_back(trimmed);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

Status ForEachClaudeConversation(json::Value root,
                                 const std::function<void(const ClaudeConversation&)>& visit) {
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
  auto decoded = ForEachClaudeConversation(
      root, [&out](const ClaudeConversation& conversation) { out.push_back(conversation); });
  if (!decoded) return Fail(std::move(decoded).error());
  return out;
}

Result<std::vector<ClaudeConversation>> LoadClaudeConversations(const std::string& file) {
  auto doc = ReadExport(file);
  if (!doc) return Fail(std::move(doc).error());
  auto conversations = DecodeClaudeConversations(doc->root());
  if (!conversations) return Wrap("parsing " + file, std::move(conversations).error());
  return conversations;
}

namespace {

// An entry of an archive that failed to stream is read whole, for the exact message, only
// up to this size; a larger one is reported with the first fault the stream met.
constexpr uint64_t kWholeEntryLimit = uint64_t{16} << 20;
// What one read of an archive entry asks for, copying an inner archive or reading whole.
constexpr size_t kCopyChunk = size_t{1} << 20;

// One conversations file of an export: a file on disk, or an entry of an open archive.
// `name` is what messages show: the path, or "<archive>/<entry>".
struct ExportSource {
  std::string name;
  std::string path;                       // a file on disk; empty for an entry
  std::shared_ptr<zip::Archive> archive;  // the entry's archive
  std::string archive_name;               // its name in messages
  zip::Entry entry;
};

std::string BaseName(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "conversations.json", "conversations-000.json", "claude_conversations.json".
bool IsConversationsName(std::string_view name) {
  const std::string base = BaseName(name);
  return base.find("conversations") != std::string::npos && EndsWith(base, ".json");
}

bool IsArchiveName(std::string_view name) { return EndsWith(BaseName(name), ".zip"); }

constexpr std::string_view kZipMagic = "PK\x03\x04";

Result<std::shared_ptr<zip::Archive>> OpenArchive(files::InputFile file, const std::string& name) {
  auto archive = zip::Archive::Open(std::move(file));
  if (!archive) return Wrap("reading " + name, std::move(archive).error());
  return std::make_shared<zip::Archive>(std::move(*archive));
}

// Inflates the archive entry `entry` of `archive` (named `name`) into a temporary file,
// with the limits of any entry, and opens it as an archive: an archive inside an archive
// cannot be read in place, and is never held in memory.
Result<std::shared_ptr<zip::Archive>> OpenInnerArchive(zip::Archive& archive,
                                                       const std::string& name,
                                                       const zip::Entry& entry) {
  const std::string entry_name = name + "/" + entry.name;
  auto reader = archive.Open(entry);
  if (!reader) return Wrap("reading " + name, std::move(reader).error());
  auto copy = files::InputFile::CreateTemporary();
  if (!copy) return Wrap("reading " + entry_name, std::move(copy).error());
  const std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  for (;;) {
    auto got = (*reader)->Read(buffer.get(), kCopyChunk);
    if (!got) return Wrap("reading " + name, std::move(got).error());
    if (*got == 0) break;
    auto written = copy->Write(std::string_view(buffer.get(), *got));
    if (!written) return Wrap("reading " + entry_name, std::move(written).error());
  }
  return OpenArchive(std::move(*copy), entry_name);
}

// Each conversations file of the open archive `zip` (named `name`), in entry-name order;
// archives inside it are searched the same way, one level deep. `found` collects the names
// of the other entries, for the message when there is no conversations file. Nothing of a
// conversations file is read here.
Status CollectFromZip(const std::shared_ptr<zip::Archive>& zip, const std::string& name, int depth,
                      std::vector<ExportSource>& out, std::vector<std::string>& found) {
  std::vector<zip::Entry> entries = zip->Entries();
  std::sort(entries.begin(), entries.end(), [](const zip::Entry& a, const zip::Entry& b) {
    return a.name != b.name ? a.name < b.name : a.index < b.index;
  });
  for (const zip::Entry& entry : entries) {
    const bool conversations = IsConversationsName(entry.name);
    const bool archive = depth == 0 && IsArchiveName(entry.name);
    if (!conversations && !archive) {
      if (!EndsWith(entry.name, "/")) found.push_back(entry.name);
      continue;
    }
    if (conversations) {
      out.push_back(ExportSource{name + "/" + entry.name, {}, zip, name, entry});
      continue;
    }
    auto inner = OpenInnerArchive(*zip, name, entry);
    if (!inner) return Fail(std::move(inner).error());
    OVL_TRY(CollectFromZip(*inner, name + "/" + entry.name, depth + 1, out, found));
  }
  return {};
}

Status CollectFromZipFile(files::InputFile file, const std::string& name,
                          std::vector<ExportSource>& out, std::vector<std::string>& found) {
  auto zip = OpenArchive(std::move(file), name);
  if (!zip) return Fail(std::move(zip).error());
  return CollectFromZip(*zip, name, 0, out, found);
}

std::string ListFound(const std::vector<std::string>& found) {
  if (found.empty()) return "nothing else";
  std::vector<std::string> shown(
      found.begin(), found.begin() + static_cast<ptrdiff_t>(std::min<size_t>(found.size(), 5)));
  std::string text = text::Join(shown, ", ");
  if (found.size() > shown.size()) text += ", ...";
  return text;
}

// What `file` holds to import: itself (a conversations file), the conversations files of
// an export archive, or those of a folder (files and archives, in name order). Files of an
// export that hold no conversations are refused with a message naming the file to give.
// Every file is opened without waiting and must be a regular file: a FIFO is refused
// before anything could block on it.
Result<std::vector<ExportSource>> FindExportSources(const std::string& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  std::vector<ExportSource> out;
  std::vector<std::string> found;
  if (!ec && std::filesystem::is_directory(status)) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file, ec)) {
      names.push_back(entry.path().filename().string());
    }
    if (ec) return Fail(files::OsFailure("reading", file, ec.value()));
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      const std::string path = (std::filesystem::path(file) / entry).string();
      if (IsConversationsName(entry) && std::filesystem::is_regular_file(path, ec)) {
        out.push_back(ExportSource{path, path, nullptr, {}, {}});
      } else if (IsArchiveName(entry) && std::filesystem::is_regular_file(path, ec)) {
        auto archive = files::InputFile::Open(path);
        if (!archive) return Wrap("reading " + path, std::move(archive).error());
        std::vector<std::string> ignored;
        OVL_TRY(CollectFromZipFile(std::move(*archive), path, out, ignored));
      } else {
        found.push_back(entry);
      }
    }
    if (out.empty()) {
      return Fail("reading " + file + ": no conversations.json or conversations archive in this " +
                  "folder (found: " + ListFound(found) +
                  "); give the folder the export was unpacked into, its conversations.json or "
                  "the export .zip");
    }
    return out;
  }
  auto opened = files::InputFile::Open(file);
  if (!opened) return Wrap("reading " + file, std::move(opened).error());
  auto head = opened->Head(kZipMagic.size());
  if (!head) return Wrap("reading " + file, std::move(head).error());
  if (*head == kZipMagic) {
    OVL_TRY(CollectFromZipFile(std::move(*opened), file, out, found));
    if (out.empty()) {
      return Fail("reading " + file +
                  ": the archive holds no conversations.json (found: " + ListFound(found) +
                  "); give the export archive that holds conversations.json, or the "
                  "conversations archive of a split export");
    }
    return out;
  }
  const std::string base = BaseName(file);
  if (base == "users.json" || base == "projects.json" || base == "memories.json") {
    return Fail("reading " + file + ": this is " + base +
                " of the export, which holds no conversations; give conversations.json (or "
                "the export .zip or the folder it was unpacked into)");
  }
  if (base.starts_with("manifest") && EndsWith(base, ".json")) {
    return Fail("reading " + file +
                ": this is the download manifest of a split export; download the archives it "
                "lists first, then give their folder (or each conversations archive)");
  }
  out.push_back(ExportSource{file, file, nullptr, {}, {}});
  return out;
}

// The whole of an archive entry whose header gives at most kWholeEntryLimit bytes, with
// room for the parser's padding after it; the reader holds it to that size.
Result<std::string> ReadEntryWhole(zip::EntryReader& reader) {
  std::string bytes;
  for (;;) {
    const size_t old_size = bytes.size();
    Status failed;
    bytes.resize_and_overwrite(old_size + kCopyChunk, [&](char* p, size_t) {
      auto got = reader.Read(p + old_size, kCopyChunk);
      if (!got) {
        failed = Fail(std::move(got).error());
        return old_size;
      }
      return old_size + *got;
    });
    if (!failed) return Fail(std::move(failed).error());
    if (bytes.size() == old_size) break;
  }
  bytes.reserve(bytes.size() + json::kParsePadding);
  return bytes;
}

// What preparing collects: the counts and memories, and how far the limit has come.
struct Tally {
  PreparedClaudeExport out;
  int64_t index = 0;
};

// Streams the archive entry `source` into `take`; anything but a well-formed export is
// undone and the entry read whole for the exact message when it is small enough.
Status ReadArchiveSource(const ExportSource& source, Tally& tally,
                         const std::function<void(const ClaudeConversation&)>& take,
                         const json::ReadProgress& reading) {
  auto reader = source.archive->Open(source.entry);
  if (!reader) return Wrap("reading " + source.archive_name, std::move(reader).error());
  const size_t before_prepared = tally.out.prepared.size();
  const int64_t before_scanned = tally.out.scanned, before_skipped = tally.out.skipped,
                before_index = tally.index;
  Decoder decoder;
  ClaudeConversation conversation;
  json::StreamEnd end = json::StreamArray(
      **reader, (*reader)->size(),
      [&](json::Value item) -> Status {
        OVL_TRY(decoder.Conversation(item, conversation));
        take(conversation);
        return {};
      },
      reading);
  if (end.kind == json::StreamEnd::Kind::kDone) return {};
  if (end.kind == json::StreamEnd::Kind::kFailed) {
    return Wrap("reading " + source.archive_name, std::move(*end.error));
  }
  tally.out.prepared.erase(tally.out.prepared.begin() + static_cast<ptrdiff_t>(before_prepared),
                           tally.out.prepared.end());
  tally.out.scanned = before_scanned;
  tally.out.skipped = before_skipped;
  tally.index = before_index;
  if ((*reader)->size() > kWholeEntryLimit) {
    return Wrap("parsing " + source.name, std::move(*end.error));
  }
  auto again = source.archive->Open(source.entry);
  if (!again) return Wrap("reading " + source.archive_name, std::move(again).error());
  auto bytes = ReadEntryWhole(**again);
  if (!bytes) return Wrap("reading " + source.archive_name, std::move(bytes).error());
  auto parsed = json::ParseWholeInPlace(*bytes, bytes->capacity() - bytes->size());
  if (!parsed) return Wrap("parsing " + source.name, std::move(parsed).error());
  auto visited = ForEachClaudeConversation(parsed->root(), take);
  if (!visited) return Wrap("parsing " + source.name, std::move(visited).error());
  return {};
}

Result<PreparedClaudeExport> PrepareExport(const std::string& file, std::string_view base_path,
                                           const std::vector<std::string>& extra_tags,
                                           int64_t limit, bool include_empty,
                                           std::pmr::memory_resource* content_memory,
                                           const json::ReadProgress& reading) {
  auto sources = FindExportSources(file);
  if (!sources) return Fail(std::move(sources).error());

  Tally tally;
  PreparedClaudeExport& out = tally.out;
  int64_t& index = tally.index;
  const std::function<void(const ClaudeConversation&)> take =
      [&](const ClaudeConversation& conversation) {
        // Conversations past the limit are decoded (the file must still be valid) but
        // neither prepared nor counted.
        if (limit > 0 && index >= limit) return;
        ++index;
        ++out.scanned;
        auto prepared =
            PrepareClaudeMemory(base_path, extra_tags, include_empty, conversation, content_memory);
        if (prepared) {
          out.prepared.push_back(std::move(*prepared));
        } else {
          ++out.skipped;
        }
      };

  for (const ExportSource& source : *sources) {
    if (source.archive) {
      // An archive entry is inflated as a stream, never held whole unless it is small.
      OVL_TRY(ReadArchiveSource(source, tally, take, reading));
      continue;
    }
    // The usual case, a well-formed export, is read one conversation at a time through a
    // small window: neither the file nor its parsed form is ever held whole.
    const size_t before_prepared = out.prepared.size();
    const int64_t before_scanned = out.scanned, before_skipped = out.skipped, before_index = index;
    Decoder decoder;
    ClaudeConversation conversation;
    const bool streamed = json::StreamArrayFile(
        source.path,
        [&](json::Value item) -> Status {
          OVL_TRY(decoder.Conversation(item, conversation));
          take(conversation);
          return {};
        },
        reading);
    if (streamed) continue;

    // Anything else is read whole, which gives the exact message (or the result for a file
    // that is valid but not a plain array, such as a top-level null).
    out.prepared.erase(out.prepared.begin() + static_cast<ptrdiff_t>(before_prepared),
                       out.prepared.end());
    out.scanned = before_scanned;
    out.skipped = before_skipped;
    index = before_index;
    auto doc = ReadExport(source.path);
    if (!doc) return Fail(std::move(doc).error());
    auto visited = ForEachClaudeConversation(doc->root(), take);
    if (!visited) return Wrap("parsing " + source.path, std::move(visited).error());
    // the parsed document goes here, before the caller stores or writes anything
  }
  return std::move(tally.out);
}

}  // namespace

Result<PreparedClaudeExport> PrepareClaudeExport(const std::string& file,
                                                 std::string_view base_path,
                                                 const std::vector<std::string>& extra_tags,
                                                 int64_t limit, bool include_empty,
                                                 std::pmr::memory_resource* content_memory,
                                                 const json::ReadProgress& reading) {
  try {
    return PrepareExport(file, base_path, extra_tags, limit, include_empty, content_memory,
                         reading);
  } catch (const std::bad_alloc&) {
    // A conversation, or an export read whole, larger than the memory the process may have.
    return Fail("reading " + file + ": out of memory");
  }
}

// ---------------------------------------------------------------------------------------
// Preparing

std::optional<PreparedClaudeMemory> PrepareClaudeMemory(std::string_view base_path,
                                                        const std::vector<std::string>& extra_tags,
                                                        bool include_empty,
                                                        const ClaudeConversation& conversation,
                                                        std::pmr::memory_resource* content_memory) {
  const MessageTexts texts = CollectTexts(conversation.chat_messages);
  const auto count = static_cast<int64_t>(texts.entries.size());
  if (count == 0 && !include_empty && text::IsBlank(conversation.summary)) return std::nullopt;

  std::string title = TitleFrom(conversation, texts);

  std::vector<std::string> tags;
  tags.reserve(3 + extra_tags.size());
  AppendUnique(tags, kTagImport);
  AppendUnique(tags, kTagClaudeExport);
  for (const std::string& tag : extra_tags) AppendUnique(tags, tag);
  if (count == 0) AppendUnique(tags, kTagEmpty);

  // Built in place: a pmr string keeps the resource it was made with.
  std::pmr::string content(content_memory);
  ContentFrom(title, conversation, texts, content);
  std::vector<std::string> paths =
      BuildClaudePaths(NormalizeClaudePath(base_path), title, conversation);
  return PreparedClaudeMemory{conversation.uuid, std::move(title), std::move(content),
                              std::move(paths),  std::move(tags),  count};
}

std::string DeriveClaudeTitle(const ClaudeConversation& conversation) {
  return TitleFrom(conversation, CollectTexts(conversation.chat_messages));
}

std::string ExtractClaudeMessageText(const ClaudeMessage& message) {
  std::deque<std::string> owned;
  return std::string(MessageText(message, owned));
}

std::string FormatClaudeSender(std::string_view sender) {
  const std::string lower = text::ToLower(sender);
  const std::string_view trimmed = text::Trim(lower);
  if (trimmed.empty()) return "Unknown";
  if (trimmed == "human") return "Human";
  if (trimmed == "assistant") return "Assistant";
  size_t first = 0;
  text::DecodeRune(trimmed, 0, first);
  std::string label = text::ToUpper(trimmed.substr(0, first));
  label.append(trimmed.substr(first));
  return label;
}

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

std::string NormalizeClaudePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = text::Trim(path.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    start = end + 1;
  }
  return out;
}

std::string ClaudeConversationYear(std::string_view timestamp) {
  // YYYY-MM-DDTh[h]:mm:ss[(.|,)d+](Z|(+|-)hh:mm), nothing before or after.
  const std::string_view s = timestamp;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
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
  if (pos < s.size() && IsDigit(s[pos])) hour = hour * 10 + (s[pos++] - '0');
  if (!expect(':') || !ReadDigits(s, pos, 2, minute) || !expect(':') ||
      !ReadDigits(s, pos, 2, second)) {
    return "";
  }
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
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return "";
  }
  const int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return std::to_string(YearFromDays(FloorDiv(local - offset, 86400)));
}

std::string SlugifyClaudeTitle(std::string_view title) {
  const std::string lower = text::ToLower(text::Trim(title));
  std::string slug;
  slug.reserve(lower.size());
  bool in_run = false;
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || IsDigit(c)) {
      slug.push_back(c);
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  TrimHyphens(slug);
  if (slug.size() > kSlugLimit) {
    slug.resize(kSlugLimit);
    TrimHyphens(slug);
  }
  return slug;
}

std::vector<std::string> BuildClaudePaths(std::string_view base, std::string_view title,
                                          const ClaudeConversation& conversation) {
  std::vector<std::string> paths;
  paths.reserve(4);
  const std::string year = ClaudeConversationYear(conversation.created_at);
  const std::string slug = SlugifyClaudeTitle(title);
  AppendUnique(paths, base);
  AppendUnique(paths, std::string(base) + "/conversations");
  if (!year.empty()) AppendUnique(paths, std::string(base) + "/year/" + year);
  if (!slug.empty()) AppendUnique(paths, std::string(base) + "/title/" + slug);
  return paths;
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) AppendUnique(out, item);
  return out;
}

}  // namespace ovl::claude
