#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "base/text.h"
#include "claude/claude.h"
#include "claude/zip_archive.h"
#include "platform/files.h"
#include "platform/input_file.h"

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
  auto bytes = files::ReadFile(files::PathFromUTF8(file));
  if (!bytes) return Wrap("reading " + file, std::move(bytes).error());
  auto parsed = json::ParseWholeInPlace(*bytes, bytes->capacity() - bytes->size());
  if (!parsed) return Wrap("parsing " + file, std::move(parsed).error());
  return std::move(*parsed);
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
  const auto status = std::filesystem::status(files::PathFromUTF8(file), ec);
  std::vector<ExportSource> out;
  std::vector<std::string> found;
  if (!ec && std::filesystem::is_directory(status)) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files::PathFromUTF8(file), ec)) {
      names.push_back(entry.path().filename().string());
    }
    if (ec) return Fail(files::OsFailure("reading", files::PathFromUTF8(file), ec.value()));
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      const std::string path = (files::PathFromUTF8(file) / files::PathFromUTF8(entry)).string();
      if (IsConversationsName(entry) &&
          std::filesystem::is_regular_file(files::PathFromUTF8(path), ec)) {
        out.push_back(ExportSource{path, path, nullptr, {}, {}});
      } else if (IsArchiveName(entry) &&
                 std::filesystem::is_regular_file(files::PathFromUTF8(path), ec)) {
        auto archive = files::InputFile::Open(files::PathFromUTF8(path));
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
  auto opened = files::InputFile::Open(files::PathFromUTF8(file));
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

// Hands the decoded conversations to the caller's visit with their places, and keeps a
// failed visit apart from a fault of the export: the first ends the reading as it is, the
// second makes the source be read again whole for the exact message.
struct Visitor {
  const ConversationVisit& visit;
  int64_t index = 0;             // the place of the next conversation
  std::optional<Error> stopped;  // the failure of a visit

  Status Take(const ClaudeConversation& conversation) {
    auto done = visit(index++, conversation);
    if (!done) {
      stopped = done.error();
      return Fail(std::move(done).error());
    }
    return {};
  }
};

// The conversations of a document read whole, visited as a stream would visit them.
Status VisitWhole(json::Value root, Visitor& visitor, const std::string& name) {
  auto is_array = json::ExpectArray(root, "[]ClaudeConversation");
  if (!is_array) return Wrap("parsing " + name, std::move(is_array).error());
  if (!*is_array) return {};
  Decoder decoder;
  ClaudeConversation conversation;
  auto visited = json::ForEachItem(root, [&](json::Value item) -> Status {
    OVL_TRY(decoder.Conversation(item, conversation));
    return visitor.Take(conversation);
  });
  if (visitor.stopped) return Fail(*visitor.stopped);
  if (!visited) return Wrap("parsing " + name, std::move(visited).error());
  return {};
}

// Streams the archive entry `source` into the visitor; anything but a well-formed export
// is read again whole (the visits starting over at the source's first place) for the exact
// message when it is small enough.
Status ReadArchiveSource(const ExportSource& source, Visitor& visitor,
                         const json::ReadProgress& reading) {
  auto reader = source.archive->Open(source.entry);
  if (!reader) return Wrap("reading " + source.archive_name, std::move(reader).error());
  const int64_t first = visitor.index;
  Decoder decoder;
  ClaudeConversation conversation;
  json::StreamEnd end = json::StreamArray(
      **reader, (*reader)->size(),
      [&](json::Value item) -> Status {
        OVL_TRY(decoder.Conversation(item, conversation));
        return visitor.Take(conversation);
      },
      reading);
  if (visitor.stopped) return Fail(*visitor.stopped);
  if (end.kind == json::StreamEnd::Kind::kDone) return {};
  if (end.kind == json::StreamEnd::Kind::kFailed) {
    return Wrap("reading " + source.archive_name, std::move(*end.error));
  }
  visitor.index = first;
  if ((*reader)->size() > kWholeEntryLimit) {
    return Wrap("parsing " + source.name, std::move(*end.error));
  }
  auto again = source.archive->Open(source.entry);
  if (!again) return Wrap("reading " + source.archive_name, std::move(again).error());
  auto bytes = ReadEntryWhole(**again);
  if (!bytes) return Wrap("reading " + source.archive_name, std::move(bytes).error());
  auto parsed = json::ParseWholeInPlace(*bytes, bytes->capacity() - bytes->size());
  if (!parsed) return Wrap("parsing " + source.name, std::move(parsed).error());
  return VisitWhole(parsed->root(), visitor, source.name);
}

// Streams the conversations file `source` into the visitor: the usual case, a well-formed
// export, is read one conversation at a time through a small window, so that neither the
// file nor its parsed form is ever held whole. Anything else is read again whole (the
// visits starting over at the source's first place), which gives the exact message (or the
// result for a file that is valid but not a plain array, such as a top-level null).
Status ReadFileSource(const ExportSource& source, Visitor& visitor,
                      const json::ReadProgress& reading) {
  const int64_t first = visitor.index;
  Decoder decoder;
  ClaudeConversation conversation;
  const bool streamed = json::StreamArrayFile(
      files::PathFromUTF8(source.path),
      [&](json::Value item) -> Status {
        OVL_TRY(decoder.Conversation(item, conversation));
        return visitor.Take(conversation);
      },
      reading);
  if (visitor.stopped) return Fail(*visitor.stopped);
  if (streamed) return {};
  visitor.index = first;
  auto doc = ReadExport(source.path);
  if (!doc) return Fail(std::move(doc).error());
  return VisitWhole(doc->root(), visitor, source.path);
}

Status ReadExportSources(const std::string& file, const ConversationVisit& visit,
                         const json::ReadProgress& reading) {
  auto sources = FindExportSources(file);
  if (!sources) return Fail(std::move(sources).error());
  Visitor visitor{visit, 0, std::nullopt};
  for (const ExportSource& source : *sources) {
    // An archive entry is inflated as a stream, never held whole unless it is small.
    if (source.archive) {
      OVL_TRY(ReadArchiveSource(source, visitor, reading));
    } else {
      OVL_TRY(ReadFileSource(source, visitor, reading));
    }
  }
  return {};
}

}  // namespace

Status ReadClaudeExport(const std::string& file, const ConversationVisit& visit,
                        const json::ReadProgress& reading) {
  try {
    return ReadExportSources(file, visit, reading);
  } catch (const std::bad_alloc&) {
    // A conversation, or an export read whole, larger than the memory the process may have.
    return Fail("reading " + file + ": out of memory");
  }
}

Result<PreparedClaudeExport> PrepareClaudeExport(const std::string& file,
                                                 std::string_view base_path,
                                                 const std::vector<std::string>& extra_tags,
                                                 int64_t limit, bool include_empty,
                                                 std::pmr::memory_resource* content_memory,
                                                 const json::ReadProgress& reading) {
  PreparedClaudeExport out;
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
        next = index + 1;
        // Conversations past the limit are decoded (the file must still be valid) but
        // neither prepared nor counted.
        if (limit > 0 && index >= limit) return {};
        auto prepared =
            PrepareClaudeMemory(base_path, extra_tags, include_empty, conversation, content_memory);
        if (prepared) {
          out.prepared.push_back(std::move(*prepared));
          places.push_back(index);
        }
        return {};
      },
      reading));
  out.scanned = limit > 0 ? std::min(next, limit) : next;
  out.skipped = out.scanned - static_cast<int64_t>(out.prepared.size());
  return out;
}

}  // namespace ovl::claude
