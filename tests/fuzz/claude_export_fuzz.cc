// Reading an export and preparing its memories: decoding the parsed text whole and one
// conversation at a time agree, and the file's streamed preparation gives what decoding the
// whole file and preparing each conversation gives; every title, content, path and tag is
// valid UTF-8, a cut title never splits a character, and the year path agrees with an
// independent date computation.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "claude/claude.h"
#include "fuzz_support.h"
#include "json/reader.h"

namespace {

using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;
namespace claude = ovl::claude;

const std::vector<std::string> kExtraTags = {"work", " work ", ""};
constexpr std::string_view kBase = "imports\\claude/ x ";

bool SameConversation(const claude::ClaudeConversation& a, const claude::ClaudeConversation& b) {
  if (a.uuid != b.uuid || a.name != b.name || a.summary != b.summary ||
      a.created_at != b.created_at || a.updated_at != b.updated_at ||
      a.chat_messages.size() != b.chat_messages.size()) {
    return false;
  }
  for (size_t i = 0; i < a.chat_messages.size(); ++i) {
    const claude::ClaudeMessage& x = a.chat_messages[i];
    const claude::ClaudeMessage& y = b.chat_messages[i];
    if (x.uuid != y.uuid || x.text != y.text || x.sender != y.sender ||
        x.created_at != y.created_at || x.content.size() != y.content.size()) {
      return false;
    }
    for (size_t k = 0; k < x.content.size(); ++k) {
      if (x.content[k].type != y.content[k].type || x.content[k].text != y.content[k].text) {
        return false;
      }
    }
  }
  return true;
}

void CheckPrepared(const claude::ClaudeConversation& c, const claude::PreparedClaudeMemory& m,
                   std::string_view input) {
  FUZZ_CHECK(IsValidUtf8(m.title), Show(input));
  FUZZ_CHECK(IsValidUtf8(std::string_view(m.content.data(), m.content.size())), Show(input));
  for (const std::string& p : m.paths) FUZZ_CHECK(IsValidUtf8(p), Show(input));
  for (const std::string& t : m.tags) FUZZ_CHECK(IsValidUtf8(t), Show(input));
  // A title taken from a message is cut to 80 bytes on a character boundary (the fallback
  // for a conversation without text is "Untitled Claude conversation " and its uuid, which
  // may end in "..." itself).
  if (ovl::fuzz::IsValidUtf8(c.name) && c.name.find_first_not_of(" \t\r\n") == std::string::npos &&
      m.title.ends_with("...") && m.title != "Untitled Claude conversation " + c.uuid) {
    FUZZ_CHECK(m.title.size() <= 80, Show(m.title));
  }
  const std::string year = ovl::fuzz::ExpectedYear(c.created_at);
  const std::string base = claude::NormalizeClaudePath(kBase);
  const std::string year_path = base + "/year/" + year;
  const bool has_year_path = std::find(m.paths.begin(), m.paths.end(), year_path) != m.paths.end();
  FUZZ_CHECK(has_year_path == !year.empty(), Show(c.created_at) + " want " + Show(year));
  FUZZ_CHECK(claude::ClaudeConversationYear(c.created_at) == year, Show(c.created_at));
}

bool SameMemory(const claude::PreparedClaudeMemory& a, const claude::PreparedClaudeMemory& b) {
  return a.conversation_id == b.conversation_id && a.title == b.title && a.content == b.content &&
         a.paths == b.paths && a.tags == b.tags && a.message_count == b.message_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool include_empty = size % 2 == 0;

  auto doc = ovl::json::ParseWhole(input);
  ovl::Result<std::vector<claude::ClaudeConversation>> decoded =
      doc ? claude::DecodeClaudeConversations(doc->root())
          : ovl::Result<std::vector<claude::ClaudeConversation>>(ovl::Fail(doc.error()));
  if (doc) {
    std::vector<claude::ClaudeConversation> visited;
    auto each = claude::ForEachClaudeConversation(
        doc->root(), [&](const claude::ClaudeConversation& c) { visited.push_back(c); });
    FUZZ_CHECK(each.has_value() == decoded.has_value(), Show(input));
    if (decoded) {
      FUZZ_CHECK(visited.size() == decoded->size(), Show(input));
      for (size_t i = 0; i < visited.size(); ++i) {
        FUZZ_CHECK(SameConversation(visited[i], (*decoded)[i]), Show(input));
      }
    } else {
      FUZZ_CHECK(each.error().message() == decoded.error().message(), Show(input));
    }
  }

  std::vector<claude::PreparedClaudeMemory> want;
  if (decoded) {
    for (const claude::ClaudeConversation& c : *decoded) {
      auto m = claude::PrepareClaudeMemory(kBase, kExtraTags, include_empty, c);
      if (!m) continue;
      CheckPrepared(c, *m, input);
      want.push_back(std::move(*m));
    }
  }

  // The file reading sets up buffers of several MiB, which costs a hundred times the rest
  // of an input; one input in eight takes that path.
  if (std::hash<std::string_view>()(input) % 8 != 0) return 0;
  const std::string path = ovl::fuzz::WriteInputFile("export", input);
  if (path.empty()) return 0;
  auto prepared = claude::PrepareClaudeExport(path, kBase, kExtraTags, 0, include_empty);
  // A file that starts like a zip archive is read as one (the export as downloaded), so it
  // is not compared with the JSON reading; a damaged one fails as a file that cannot be read.
  if (input.starts_with(std::string_view("PK\x03\x04", 4))) {
    FUZZ_CHECK(prepared || prepared.error().message().starts_with("reading " + path + ": "),
               prepared.error().message());
    return 0;
  }
  // An export whose every conversation has a mapping and no messages is another format's.
  if (!prepared && decoded && !decoded->empty() &&
      prepared.error().message().ends_with("; import it with ovr import chatgpt")) {
    for (const claude::ClaudeConversation& c : *decoded)
      FUZZ_CHECK(c.chat_messages.empty(), Show(input));
    return 0;
  }
  FUZZ_CHECK(prepared.has_value() == decoded.has_value(),
             Show(input) + ": " + (prepared ? "prepared" : prepared.error().message()));
  if (!prepared) {
    FUZZ_CHECK(prepared.error().message().ends_with(decoded.error().message()),
               prepared.error().message() + " / " + decoded.error().message());
    return 0;
  }
  FUZZ_CHECK(prepared->scanned == static_cast<int64_t>(decoded->size()), Show(input));
  FUZZ_CHECK(prepared->prepared.size() == want.size(), Show(input));
  FUZZ_CHECK(prepared->skipped == prepared->scanned - static_cast<int64_t>(want.size()),
             Show(input));
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(SameMemory(prepared->prepared[i], want[i]), Show(input));
  }
  return 0;
}
