#include "exports/sources.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "base/text.h"
#include "exports/zip_archive.h"
#include "platform/files.h"
#include "platform/input_file.h"

namespace ovl::exports {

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

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsArchiveName(std::string_view name) { return EndsWith(BaseName(name), ".zip"); }

constexpr std::string_view kZipMagic = "PK\x03\x04";

// Finds the conversations files of an export under one format's rules.
class SourceFinder {
 public:
  explicit SourceFinder(const InputRules& rules) : rules_(rules) {}

  // What `file` holds to import: itself (a conversations file), the conversations files of
  // an export archive, or those of a folder (files and archives, in name order). Files of
  // an export that hold no conversations are refused with a message naming the file to
  // give. Every file is opened without waiting and must be a regular file: a FIFO is
  // refused before anything could block on it.
  Result<std::vector<ExportSource>> Find(const std::string& file) {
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
      std::sort(names.begin(), names.end(),
                [this](const std::string& a, const std::string& b) { return Before(a, b); });
      for (const std::string& entry : names) {
        const std::string path = (files::PathFromUTF8(file) / files::PathFromUTF8(entry)).string();
        if (rules_.is_conversations(entry) &&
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
      if (out.empty()) return Reading(file, rules_.folder_empty(List(found)));
      return out;
    }
    auto opened = files::InputFile::Open(files::PathFromUTF8(file));
    if (!opened) return Wrap("reading " + file, std::move(opened).error());
    auto head = opened->Head(kZipMagic.size());
    if (!head) return Wrap("reading " + file, std::move(head).error());
    if (*head == kZipMagic) {
      OVL_TRY(CollectFromZipFile(std::move(*opened), file, out, found));
      if (out.empty()) return Reading(file, rules_.archive_empty(List(found)));
      return out;
    }
    if (std::string refused = rules_.refuse(BaseName(file)); !refused.empty()) {
      return Reading(file, refused);
    }
    out.push_back(ExportSource{file, file, nullptr, {}, {}});
    return out;
  }

 private:
  // "reading <file>: <reason>".
  static std::unexpected<Error> Reading(const std::string& file, std::string_view reason) {
    std::string message = "reading ";
    message.append(file).append(": ").append(reason);
    return Fail(std::move(message));
  }

  bool Before(std::string_view a, std::string_view b) const {
    return rules_.before ? rules_.before(a, b) : a < b;
  }

  static std::string List(const std::vector<std::string>& found) {
    if (found.empty()) return "nothing else";
    std::vector<std::string> shown(
        found.begin(), found.begin() + static_cast<ptrdiff_t>(std::min<size_t>(found.size(), 5)));
    std::string text = text::Join(shown, ", ");
    if (found.size() > shown.size()) text += ", ...";
    return text;
  }

  static Result<std::shared_ptr<zip::Archive>> OpenArchive(files::InputFile file,
                                                           const std::string& name) {
    auto archive = zip::Archive::Open(std::move(file));
    if (!archive) return Wrap("reading " + name, std::move(archive).error());
    return std::make_shared<zip::Archive>(std::move(*archive));
  }

  // Inflates the archive entry `entry` of `archive` (named `name`) into a temporary file,
  // with the limits of any entry, and opens it as an archive: an archive inside an archive
  // cannot be read in place, and is never held in memory.
  static Result<std::shared_ptr<zip::Archive>> OpenInnerArchive(zip::Archive& archive,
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
  // archives inside it are searched the same way, one level deep. `found` collects the
  // names of the other entries, for the message when there is no conversations file.
  // Nothing of a conversations file is read here.
  Status CollectFromZip(const std::shared_ptr<zip::Archive>& zip, const std::string& name,
                        int depth, std::vector<ExportSource>& out,
                        std::vector<std::string>& found) {
    std::vector<zip::Entry> entries = zip->Entries();
    std::sort(entries.begin(), entries.end(), [this](const zip::Entry& a, const zip::Entry& b) {
      if (a.name != b.name) return Before(a.name, b.name);
      return a.index < b.index;
    });
    for (const zip::Entry& entry : entries) {
      const bool conversations = rules_.is_conversations(BaseName(entry.name));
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

  const InputRules& rules_;
};

// The whole of an archive entry whose header gives at most kWholeEntryLimit bytes, with
// room for the parser's padding after it; the reader holds it to that size.
Status ReadEntryWhole(zip::EntryReader& reader, std::string& bytes) {
  bytes.clear();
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
  return {};
}

// Hands the decoded elements to the caller with their places, and keeps a failed take
// apart from a fault of the export: the first ends the reading as it is, the second makes
// the source be read again whole for the exact message.
class Visitor {
 public:
  explicit Visitor(const ElementReader& reader) : reader_(reader) {}

  Status Element(json::Value item) {
    OVL_TRY(reader_.decode(item));
    auto done = reader_.take(index_++);
    if (!done) {
      stopped_ = done.error();
      return Fail(std::move(done).error());
    }
    return {};
  }

  // The elements of a document read whole, visited as a stream would visit them.
  Status Whole(json::Value root, const std::string& name) {
    auto array = reader_.array(root);
    if (!array) return Wrap("parsing " + name, std::move(array).error());
    if (!*array) return {};
    auto visited = json::ForEachItem(**array, [&](json::Value item) { return Element(item); });
    if (stopped_) return Fail(*stopped_);
    if (!visited) return Wrap("parsing " + name, std::move(visited).error());
    return {};
  }

  // Streams the archive entry `source`; anything but a well-formed export is read again
  // whole (the visits starting over at the source's first place) for the exact message
  // when it is small enough.
  Status Archive(const ExportSource& source, const json::ReadProgress& reading) {
    auto reader = source.archive->Open(source.entry);
    if (!reader) return Wrap("reading " + source.archive_name, std::move(reader).error());
    const int64_t first = index_;
    json::StreamEnd end = json::StreamArray(
        **reader, (*reader)->size(), [&](json::Value item) { return Element(item); }, reading,
        reader_.wrapper);
    if (stopped_) return Fail(*stopped_);
    if (end.kind == json::StreamEnd::Kind::kDone) return {};
    if (end.kind == json::StreamEnd::Kind::kFailed) {
      return Wrap("reading " + source.archive_name, std::move(*end.error));
    }
    index_ = first;
    if ((*reader)->size() > kWholeEntryLimit) {
      return Wrap("parsing " + source.name, std::move(*end.error));
    }
    auto again = source.archive->Open(source.entry);
    if (!again) return Wrap("reading " + source.archive_name, std::move(again).error());
    std::string bytes;
    if (auto read = ReadEntryWhole(**again, bytes); !read)
      return Wrap("reading " + source.archive_name, std::move(read).error());
    auto parsed = json::ParseWholeInPlace(bytes, bytes.capacity() - bytes.size());
    if (!parsed) return Wrap("parsing " + source.name, std::move(parsed).error());
    return Whole(parsed->root(), source.name);
  }

  // Streams the conversations file `source`: the usual case, a well-formed export, is read
  // one element at a time through a small window, so that neither the file nor its parsed
  // form is ever held whole. Anything else is read again whole (the visits starting over
  // at the source's first place), which gives the exact message (or the result for a file
  // that is valid but not a plain array).
  Status File(const ExportSource& source, const json::ReadProgress& reading) {
    const int64_t first = index_;
    const bool streamed = json::StreamArrayFile(
        files::PathFromUTF8(source.path), [&](json::Value item) { return Element(item); }, reading,
        reader_.wrapper);
    if (stopped_) return Fail(*stopped_);
    if (streamed) return {};
    index_ = first;
    auto doc = ReadJSONFile(source.path);
    if (!doc) return Fail(std::move(doc).error());
    return Whole(doc->root(), source.path);
  }

 private:
  const ElementReader& reader_;
  int64_t index_ = 0;             // the place of the next element
  std::optional<Error> stopped_;  // the failure of a take
};

Status ReadSources(const std::string& file, const InputRules& rules, const ElementReader& reader,
                   const json::ReadProgress& reading) {
  SourceFinder finder(rules);
  auto sources = finder.Find(file);
  if (!sources) return Fail(std::move(sources).error());
  Visitor visitor(reader);
  for (const ExportSource& source : *sources) {
    // An archive entry is inflated as a stream, never held whole unless it is small.
    if (source.archive) {
      OVL_TRY(visitor.Archive(source, reading));
    } else {
      OVL_TRY(visitor.File(source, reading));
    }
  }
  return {};
}

}  // namespace

std::string BaseName(std::string_view name) {
  // A path given on Windows may separate its folders with backslashes.
  const size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The file bytes are released once parsed. The parser reads the bytes in place when the
// buffer has room for its padding, else from a copy.
Result<json::Document> ReadJSONFile(const std::string& file) {
  auto bytes = files::ReadFile(files::PathFromUTF8(file));
  if (!bytes) return Wrap("reading " + file, std::move(bytes).error());
  auto parsed = json::ParseWholeInPlace(*bytes, bytes->capacity() - bytes->size());
  if (!parsed) return Wrap("parsing " + file, std::move(parsed).error());
  return std::move(*parsed);
}

Status ReadConversationFiles(const std::string& file, const InputRules& rules,
                             const ElementReader& reader, const json::ReadProgress& reading) {
  try {
    return ReadSources(file, rules, reader, reading);
  } catch (const std::bad_alloc&) {
    // A conversation, or an export read whole, larger than the memory the process may have.
    return Fail("reading " + file + ": out of memory");
  }
}

}  // namespace ovl::exports
