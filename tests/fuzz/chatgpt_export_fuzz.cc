// Reading a ChatGPT export and preparing its memories: whatever the input, decoding never
// fails on a well-formed JSON text; the streamed file reading gives what the text parsed
// whole gives; every memory's message count is the number of shown texts, which are
// trimmed, non-empty and free of citation spans; the content begins with its header and
// title, every text is valid UTF-8, and paths and tags follow their rules.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "chatgpt/chatgpt.h"
#include "fuzz_support.h"
#include "json/reader.h"

namespace {

using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;
namespace chatgpt = ovl::chatgpt;

const std::vector<std::string> kExtraTags = {"work", " work ", ""};
constexpr std::string_view kBase = "imports\\chatgpt/ x ";

// The prepared memory's properties, given what it was made from.
void CheckPrepared(const chatgpt::ChatGPTConversation& c,
                   const std::vector<chatgpt::ShownMessage>& shown,
                   const chatgpt::PreparedChatGPTMemory& m, std::string_view input) {
  FUZZ_CHECK(m.message_count == static_cast<int64_t>(shown.size()), Show(input));
  for (const chatgpt::ShownMessage& message : shown) {
    FUZZ_CHECK(!message.text.empty(), Show(input));
    FUZZ_CHECK(ovl::text::Trim(message.text) == message.text, Show(message.text));
    const size_t open = message.text.find("\xEE\x88\x80");
    if (open != std::string::npos) {
      FUZZ_CHECK(message.text.find("\xEE\x88\x81", open) == std::string::npos, Show(message.text));
    }
  }
  FUZZ_CHECK(m.conversation_id == chatgpt::ChatGPTConversationID(c), Show(input));
  FUZZ_CHECK(!m.title.empty(), Show(input));
  FUZZ_CHECK(m.content.starts_with("ChatGPT conversation import\nTitle: " + m.title + "\n"),
             Show(m.content));
  FUZZ_CHECK(IsValidUtf8(m.title) && IsValidUtf8(m.content), Show(m.content));
  FUZZ_CHECK(!m.paths.empty() && m.paths.size() <= 4, Show(input));
  FUZZ_CHECK(m.tags.size() >= 2 && m.tags[0] == "import" && m.tags[1] == "chatgpt-export",
             Show(input));
  FUZZ_CHECK((m.message_count == 0) == (m.tags.back() == "empty-conversation"), Show(input));
  for (const std::string& path : m.paths) FUZZ_CHECK(IsValidUtf8(path), Show(path));
}

// The memories of an export's conversations, and its ids, in order.
struct Prepared {
  std::vector<std::string> ids;  // of every conversation looked at
  std::vector<std::string> contents;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool include_empty = size % 2 == 0;

  // The conversations array of the text parsed whole: the top level or its member.
  auto doc = ovl::json::ParseWhole(input);
  std::optional<ovl::json::Value> array;
  if (doc) {
    ovl::json::Value root = doc->root();
    if (root.IsArray()) {
      array = root;
    } else if (root.IsObject()) {
      // The member named so exactly, else without regard to case; the last one counts.
      std::optional<ovl::json::Value> member;
      const std::string_view names[] = {"conversations"};
      (void)ovl::json::ForEachMember(root, [&](std::string_view key, ovl::json::Value value) {
        if (ovl::json::MatchField(key, names) >= 0) member = value;
        return ovl::Status{};
      });
      if (member && member->IsArray()) array = *member;
    }
  }
  Prepared want;
  if (array) {
    chatgpt::ChatGPTConversation c;
    (void)ovl::json::ForEachItem(*array, [&](ovl::json::Value item) -> ovl::Status {
      chatgpt::DecodeChatGPTConversation(item, c);
      want.ids.emplace_back(chatgpt::ChatGPTConversationID(c));
      const auto shown = chatgpt::ShownMessages(c);
      auto m = chatgpt::PrepareChatGPTMemory(kBase, kExtraTags, include_empty, c);
      FUZZ_CHECK(m.has_value() == (c.readable && (include_empty || !shown.empty())), Show(input));
      FUZZ_CHECK(m.has_value() == !chatgpt::IsSkippedChatGPTConversation(c, include_empty),
                 Show(input));
      if (m) {
        CheckPrepared(c, shown, *m, input);
        want.contents.emplace_back(m->content);
      }
      return {};
    });
  }

  // The file reading sets up buffers of several MiB; one input in eight takes that path.
  if (std::hash<std::string_view>()(input) % 8 != 0) return 0;
  if (input.starts_with(std::string_view("PK\x03\x04", 4))) return 0;
  const std::string path = ovl::fuzz::WriteInputFile("chatgpt", input);
  if (path.empty()) return 0;
  Prepared got;
  auto read = chatgpt::ReadChatGPTExport(
      path, [&](int64_t index, const chatgpt::ChatGPTConversation& c) -> ovl::Status {
        // A file read again whole starts its conversations over.
        got.ids.resize(static_cast<size_t>(index));
        got.ids.emplace_back(chatgpt::ChatGPTConversationID(c));
        return {};
      });
  if (!array) {
    FUZZ_CHECK(!read, Show(input));
    FUZZ_CHECK(read.error().message().starts_with("parsing " + path + ": "),
               read.error().message());
    return 0;
  }
  if (!read) {
    // Only an export in Claude's shape is refused once parsed.
    FUZZ_CHECK(read.error().message().ends_with("; import it with ovr import claude"),
               read.error().message());
    return 0;
  }
  FUZZ_CHECK(got.ids == want.ids, Show(input));
  return 0;
}
