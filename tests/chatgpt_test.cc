/*
 * Checks how ChatGPT exports are read and turned into memories: the content header, transcript,
 * paths, tags, ids, titles and times. Small cases build one conversation as JSON text and pass it
 * through PrepareJSON, which parses, decodes and prepares it; whole exports go through
 * PrepareFile, which lets ReadChatGPTExport hand over conversations one at a time. Most
 * expectations compare exact text, so a change to the header or the separators breaks many of them
 * at once. The last tests turn to the boundary with the Claude importer: each format's export
 * given to the other's reader, and ids read back from either's content.
 */
#include "chatgpt/chatgpt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "claude/claude.h"
#include "support/temp_env.h"
#include "support/zip_craft.h"

namespace ovl::chatgpt {
namespace {

using Strings = std::vector<std::string>;
using testing::TempDir;

// The conversations of the export `file` prepared with the default flags, or the error.
Result<std::vector<PreparedChatGPTMemory>> PrepareFile(const std::string& file,
                                                       bool include_empty = false) {
  std::vector<PreparedChatGPTMemory> out;
  // The callback runs once per conversation and returns an ok Status so that reading goes on. A
  // skipped conversation adds nothing to out, and a read error returns early through OVL_TRY,
  // dropping what was gathered so far.
  OVL_TRY(ReadChatGPTExport(file, [&](int64_t, const ChatGPTConversation& conversation) {
    auto memory = PrepareChatGPTMemory("imports/chatgpt", {}, include_empty, conversation);
    if (memory) out.push_back(std::move(*memory));
    return Status{};
  }));
  return out;
}

// One conversation given as JSON, prepared with the default flags (nullopt: skipped).
std::optional<PreparedChatGPTMemory> PrepareJSON(const std::string& text,
                                                 bool include_empty = false) {
  auto doc = json::ParseWhole(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return std::nullopt;
  ChatGPTConversation conversation;
  // The root is passed on whatever its JSON type. Inputs such as 7 or null therefore reach
  // PrepareChatGPTMemory as a conversation without a mapping, and it is that step which skips
  // them.
  DecodeChatGPTConversation(doc->root(), conversation);
  return PrepareChatGPTMemory("imports/chatgpt", {}, include_empty, conversation);
}

// A conversation of one shown user message "Hi" and then one node holding `message`
// (a JSON object), the current node.
std::string WithMessage(const std::string& message) {
  // The message is spliced in as raw JSON, so it must be a complete value; null is allowed. Since
  // m is current and names u as its parent, the branch is u and then m. Neither id nor title is
  // missing, which keeps the fallbacks out of these cases.
  return R"({"id":"c","title":"T","current_node":"m","mapping":{)"
         R"("u":{"message":{"author":{"role":"user"},"content":{"content_type":"text","parts":["Hi"]}}},)"
         R"("m":{"parent":"u","message":)" +
         message + "}}}";
}

// The transcript of a prepared memory: what follows "Transcript:\n".
std::string Transcript(const PreparedChatGPTMemory& memory) {
  const std::string_view content = memory.content;
  // 12 is the length of "Transcript:\n": ten letters, the colon and the line feed. The content
  // must hold that line; the first one found is taken, so a title must not contain it.
  return std::string(content.substr(content.find("Transcript:\n") + 12));
}

// How the user message of WithMessage appears in a transcript. It has no create_time, so no
// bracketed time follows the role.
constexpr std::string_view kUserHi = "User:\nHi";

// The sample export: a regenerated answer (children present), and a newer conversation
// without children, with hidden system and context messages, an image named by its
// attachment, a tool call and its output, code and null times.
TEST(ChatGPTTest, SampleExport) {
  auto memories = PrepareFile(OVR_SOURCE_DIR "/tests/data/chatgpt_sample.json");
  ASSERT_TRUE(memories) << memories.error().message();
  ASSERT_EQ(memories->size(), 2u);
  const PreparedChatGPTMemory& first = (*memories)[0];
  EXPECT_EQ(first.conversation_id, "0001-branch");
  EXPECT_EQ(first.title, "Packing list");
  // The header's created time lies a second before the first message's, and its updated time after
  // the last one's, so both differ from what the fallback to message times would give.
  EXPECT_EQ(first.content,
            "ChatGPT conversation import\n"
            "Title: Packing list\n"
            "Conversation ID: 0001-branch\n"
            "Created at: 2024-01-07T12:18:35Z\n"
            "Updated at: 2024-01-07T12:21:40Z\n"
            "Model: gpt-4o\n"
            "Message count: 2\n"
            "\n"
            "Transcript:\n"
            "User [2024-01-07T12:18:36Z]:\nWhat should I pack for Oslo?\n\n---\n\n"
            "Assistant [2024-01-07T12:19:50Z]:\nWarm layers and boots.");
  EXPECT_EQ(first.paths,
            (Strings{"imports/chatgpt", "imports/chatgpt/conversations",
                     "imports/chatgpt/year/2024", "imports/chatgpt/title/packing-list"}));
  EXPECT_EQ(first.tags, (Strings{"import", "chatgpt-export"}));
  EXPECT_EQ(first.message_count, 2);

  const PreparedChatGPTMemory& second = (*memories)[1];
  EXPECT_EQ(second.conversation_id, "0002-new");
  EXPECT_EQ(second.title, "[image: receipt.png]\nSum the column in this photo with Python.");
  // A line feed in the title goes into the header as it is. There is no Model line here, and the
  // last entry shows a bare "Assistant:" because its message has no time. The two assistant
  // messages in a row stay separate entries, and each counts towards the 3.
  EXPECT_EQ(second.content,
            "ChatGPT conversation import\n"
            "Title: [image: receipt.png]\nSum the column in this photo with Python.\n"
            "Conversation ID: 0002-new\n"
            "Created at: 2025-03-14T09:00:00Z\n"
            "Updated at: 2025-03-14T09:00:10Z\n"
            "Message count: 3\n"
            "\n"
            "Transcript:\n"
            "User [2025-03-14T09:00:00Z]:\n[image: receipt.png]\n"
            "Sum the column in this photo with Python.\n\n---\n\n"
            "Assistant [2025-03-14T09:00:10Z]:\n```python\ntotal = 12 + 30\nprint(total)\n```"
            "\n\n---\n\n"
            "Assistant:\nThe total is 42.");
  // Paths come in a fixed order: the root, its conversations folder, the year, then the title,
  // which puts the year at index 2.
  EXPECT_EQ(second.paths[2], "imports/chatgpt/year/2025");
  EXPECT_EQ(second.message_count, 3);
}

// Which messages are shown, and the text each gives.
TEST(ChatGPTTest, MessageRules) {
  // A content member without its enclosing braces, to be spliced into the message objects below.
  // Cases that share it differ just in author, recipient or metadata, so the result depends on
  // those.
  const std::string kText = R"("content":{"content_type":"text","parts":["Yes"]})";
  struct Case {
    std::string name;
    std::string message;
    std::string transcript;  // after the user's "Hi"; empty: nothing more
  };
  // In "strings joined" the null and the 7 in parts add nothing. An image finds its name when the
  // end of its asset_pointer, file-9, equals an attachment's id. A placeholder stands on its own
  // line, but a line feed already beside it is not doubled. In the citations case, text from
  // U+E200 to the next U+E201 is removed, even when empty; an opening mark with no closing one
  // stays, and the bytes EE 88 80 are that mark in UTF-8. The space before A goes because the text
  // is trimmed.
  std::vector<Case> cases = {
      {"shown", R"({"author":{"role":"assistant"},"recipient":"all",)" + kText + "}",
       "Assistant:\nYes"},
      {"no recipient, no metadata", R"({"author":{"role":"assistant"},)" + kText + "}",
       "Assistant:\nYes"},
      {"null message", "null", ""},
      {"system", R"({"author":{"role":"system"},)" + kText + "}", ""},
      {"tool", R"({"author":{"role":"tool"},)" + kText + "}", ""},
      {"hidden",
       R"({"author":{"role":"assistant"},"metadata":{"is_visually_hidden_from_conversation":true},)" +
           kText + "}",
       ""},
      {"not hidden",
       R"({"author":{"role":"assistant"},"metadata":{"is_visually_hidden_from_conversation":false},)" +
           kText + "}",
       "Assistant:\nYes"},
      {"to a tool", R"({"author":{"role":"assistant"},"recipient":"browser",)" + kText + "}", ""},
      {"no role", R"({)" + kText + "}", "Unknown:\nYes"},
      {"other role", R"({"author":{"role":" CRITIC "},)" + kText + "}", "Critic:\nYes"},
      {"strings joined",
       R"({"author":{"role":"assistant"},"content":{"content_type":"text","parts":["Ye","s",null,7]}})",
       "Assistant:\nYes"},
      {"audio and text objects",
       R"({"author":{"role":"user"},"content":{"content_type":"multimodal_text","parts":[)"
       R"({"content_type":"audio_transcription","text":"Spoken, "},{"content_type":"text","text":"typed"}]}})",
       "User:\nSpoken, typed"},
      {"image without attachment",
       R"({"author":{"role":"user"},"content":{"content_type":"multimodal_text","parts":[)"
       R"("Look:",{"content_type":"image_asset_pointer","asset_pointer":"file-service://file-9"},"ok"]}})",
       "User:\nLook:\n[image]\nok"},
      {"image named, line feeds kept single",
       R"({"author":{"role":"user"},"metadata":{"attachments":[{"id":"file-9","name":"a.png"}]},)"
       R"("content":{"content_type":"multimodal_text","parts":[)"
       R"("Look:\n",{"content_type":"image_asset_pointer","asset_pointer":"file-service://file-9"},"\nok"]}})",
       "User:\nLook:\n[image: a.png]\nok"},
      {"two placeholders",
       R"({"author":{"role":"user"},"content":{"content_type":"multimodal_text","parts":[)"
       R"({"content_type":"image_asset_pointer"},{"content_type":"audio_asset_pointer"}]}})",
       "User:\n[image]\n[attachment]"},
      {"code, unknown language",
       R"({"author":{"role":"assistant"},"content":{"content_type":"code","language":"unknown","text":"x = 1"}})",
       "Assistant:\n```\nx = 1\n```"},
      {"code, no language",
       R"({"author":{"role":"assistant"},"content":{"content_type":"code","text":"x = 1"}})",
       "Assistant:\n```\nx = 1\n```"},
      {"kind not named",
       R"({"author":{"role":"assistant"},"content":{"content_type":"app_pairing","text":"x"}})",
       ""},
      {"citations removed",
       "{\"author\":{\"role\":\"assistant\"},\"content\":{\"content_type\":\"text\",\"parts\":["
       "\"\\ue200cite\\ue202x\\ue201 A\\ue200\\ue201B \\ue200 open\"]}}",
       "Assistant:\nAB \xEE\x88\x80 open"},
      {"blank text",
       R"({"author":{"role":"assistant"},"content":{"content_type":"text","parts":[" \n "]}})", ""},
      {"member names without regard to case",
       R"({"Author":{"ROLE":"assistant"},"Content":{"Content_Type":"text","Parts":["Yes"]}})",
       "Assistant:\nYes"},
  };
  for (const std::string_view kind :
       {"execution_output", "tether_browsing_display", "tether_quote", "sonic_webpage",
        "system_error", "thoughts", "reasoning_recap", "user_editable_context",
        "model_editable_context"}) {
    // The text is given both in parts and in text, and the author is a plain assistant. Whichever
    // member a kind might be read from, there is something to show, so an empty result must come
    // from the kind itself.
    cases.push_back({std::string(kind),
                     R"({"author":{"role":"assistant"},"content":{"content_type":")" +
                         std::string(kind) + R"(","parts":["Yes"],"text":"Yes"}})",
                     ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = PrepareJSON(WithMessage(c.message));
    ASSERT_TRUE(memory);
    // The separator belongs between entries, so it is expected just when the second message is
    // shown. A skipped message must leave no trailing separator behind.
    const std::string want =
        std::string(kUserHi) + (c.transcript.empty() ? "" : "\n\n---\n\n" + c.transcript);
    EXPECT_EQ(Transcript(*memory), want);
    // The count covers shown messages, not nodes: the mapping holds two nodes in each case, yet a
    // hidden second one leaves 1.
    EXPECT_EQ(memory->message_count, c.transcript.empty() ? 1 : 2);
  }
}

// Times: epoch seconds or milliseconds, cut to whole seconds; anything else is no time.
TEST(ChatGPTTest, Times) {
  // Values up to and including 1e11 are seconds and larger ones milliseconds: 1741942810999 is
  // divided to 1741942810.999 and cut, not rounded, to second 10. 253402300799999 falls in the
  // last second of the year 9999, and one millisecond more gives no time. The value must be above
  // zero before the cut, so 0.9 counts and shows as second 0 while 0 itself does not. 1e400 is too
  // large for a double.
  const struct {
    std::string value;
    std::string shown;  // empty: no time
  } cases[] = {
      {"1704629915.775304", "2024-01-07T12:18:35Z"},
      {"1741942800", "2025-03-14T09:00:00Z"},
      {"1741942810999", "2025-03-14T09:00:10Z"},  // milliseconds
      {"100000000000", "5138-11-16T09:46:40Z"},   // 1e11: still seconds
      {"253402300799999", "9999-12-31T23:59:59Z"},
      {"253402300800000", ""},  // the year 10000
      {"0.9", "1970-01-01T00:00:00Z"},
      {"0", ""},
      {"-5", ""},
      {"null", ""},
      {"\"1741942800\"", ""},
      {"1e400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value goes in unquoted, so null and the quoted number reach the decoder as their own
    // JSON types. The conversation has no times of its own, and therefore its single message
    // supplies both the created and the updated time.
    auto memory = PrepareJSON(
        R"({"id":"c","title":"T","mapping":{"u":{"message":{"author":{"role":"user"},"create_time":)" +
        c.value + R"(,"content":{"content_type":"text","parts":["Hi"]}}}}})");
    ASSERT_TRUE(memory);
    // Without a time the brackets are left out of the entry, and the Created at line is dropped
    // from the header instead of being written empty.
    if (c.shown.empty()) {
      EXPECT_EQ(Transcript(*memory), "User:\nHi");
      EXPECT_EQ(memory->content.find("Created at"), std::string::npos);
    } else {
      EXPECT_EQ(Transcript(*memory), "User [" + c.shown + "]:\nHi");
      EXPECT_NE(
          memory->content.find("\nCreated at: " + c.shown + "\nUpdated at: " + c.shown + "\n"),
          std::string::npos);
      // The first four characters of the shown time are the year, so the folder must agree with
      // the UTC date: 0.9 gives 1970.
      EXPECT_EQ(memory->paths[2], "imports/chatgpt/year/" + c.shown.substr(0, 4));
    }
  }
}

// The fallbacks: which branch, which id, which title, which times, what is skipped.
TEST(ChatGPTTest, Fallbacks) {
  // Nodes: root <- u1 <- a1 (at 30) and u1 <- a2 (at 20); a2 names the greater id.
  auto tree = [](const std::string& head) {
    // The head holds the leading members and must end with a comma, since the mapping follows
    // directly. Time and id point to different leaves on purpose: a1 is later, a2 has the greater
    // id, so "one" shows that time is compared first.
    return "{" + head +
           R"("mapping":{"root":{"message":null,"parent":null},)"
           R"("u1":{"parent":"root","message":{"author":{"role":"user"},"create_time":10,"content":{"content_type":"text","parts":["Q"]}}},)"
           R"("a1":{"parent":"u1","message":{"author":{"role":"assistant"},"create_time":30,"content":{"content_type":"text","parts":["one"]}}},)"
           R"("a2":{"parent":"u1","message":{"author":{"role":"assistant"},"create_time":20,"content":{"content_type":"text","parts":["two"]}}}}})";
  };
  const struct {
    std::string name;
    std::string json;
    std::string last;  // the last transcript entry's text
  } branches[] = {
      {"current node", tree(R"("id":"c","current_node":"a2",)"), "two"},
      {"no current node: latest leaf", tree(R"("id":"c",)"), "one"},
      {"current node names no node", tree(R"("id":"c","current_node":"gone",)"), "one"},
      {"current node not a text", tree(R"("id":"c","current_node":7,)"), "one"},
  };
  // A current_node that is absent, unknown or not a string is treated alike: the branch is then
  // found by the latest leaf, as with "gone" and 7.
  for (const auto& c : branches) {
    SCOPED_TRACE(c.name);
    auto memory = PrepareJSON(c.json);
    ASSERT_TRUE(memory);
    // u1 and one answer. The root's null message is not counted, and neither is the answer on the
    // other branch.
    EXPECT_EQ(memory->message_count, 2);
    EXPECT_TRUE(memory->content.ends_with("\n" + c.last)) << memory->content;
    // Created and updated from the branch's shown messages.
    EXPECT_NE(memory->content.find("Created at: 1970-01-01T00:00:10Z\n"), std::string::npos);
  }
  // Leaves at the same time (or none): the greatest node id. A loop of parents ends.
  auto tie = PrepareJSON(
      R"({"id":"c","mapping":{"b":{"message":{"author":{"role":"user"},"content":{"content_type":"text","parts":["from b"]}}},)"
      R"("a":{"message":{"author":{"role":"user"},"content":{"content_type":"text","parts":["from a"]}}}}})");
  ASSERT_TRUE(tie);
  // Neither node has a parent, so each is a leaf and a branch of its own. b wins although it comes
  // first in the JSON, which rules out taking the last one read.
  EXPECT_EQ(Transcript(*tie), "User:\nfrom b");
  auto loop = PrepareJSON(
      R"({"id":"c","current_node":"x","mapping":{)"
      R"("x":{"parent":"y","message":{"author":{"role":"user"},"content":{"content_type":"text","parts":["X"]}}},)"
      R"("y":{"parent":"x","message":{"author":{"role":"assistant"},"content":{"content_type":"text","parts":["Y"]}}}}})");
  ASSERT_TRUE(loop);
  // The walk goes from x to its parent y and stops there, as y's parent x was already visited. The
  // nodes are then shown from the far end to the current one, so Y comes before X and each appears
  // once.
  EXPECT_EQ(Transcript(*loop), "Assistant:\nY\n\n---\n\nUser:\nX");

  // The id; the title from the first user message, cut as Claude's importer cuts it; else
  // "Untitled ChatGPT conversation <id>".
  const std::string long_text(81, 'x');
  // A conversation_id is used ahead of id, but an empty one or one that is not a string, such as
  // 5, gives way to id. Titles are trimmed, and one that is blank or null counts as absent. In the
  // last case "Title" is written with a capital, and an assistant's text is not taken as a title.
  const struct {
    std::string name;
    std::string head;
    std::string role;
    std::string text;
    std::string id, title;
  } titles[] = {
      {"title", R"("conversation_id":"cid","id":"other","title":"  Trip  ",)", "user", "Q", "cid",
       "Trip"},
      {"blank title", R"("conversation_id":"","id":"iid","title":" ",)", "user", "Question?", "iid",
       "Question?"},
      {"long question", R"("conversation_id":5,"id":"iid",)", "user", long_text, "iid",
       std::string(77, 'x') + "..."},
      {"no user message", R"("id":"iid","Title":null,)", "assistant", "A", "iid",
       "Untitled ChatGPT conversation iid"},
  };
  for (const auto& c : titles) {
    SCOPED_TRACE(c.name);
    auto memory =
        PrepareJSON("{" + c.head + R"("mapping":{"n":{"message":{"author":{"role":")" + c.role +
                    R"("},"content":{"content_type":"text","parts":[")" + c.text + R"("]}}}}})");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->conversation_id, c.id);
    EXPECT_EQ(memory->title, c.title);
    EXPECT_NE(memory->content.find("\nConversation ID: " + c.id + "\n"), std::string::npos);
  }

  // Skipped: not an object, no mapping object (even with --include-empty), no shown text.
  for (const std::string skipped :
       {"7", "null", R"({"id":"c"})", R"({"id":"c","mapping":[]})", R"({"id":"c","mapping":{}})"}) {
    SCOPED_TRACE(skipped);
    // Here include_empty is false, so even the valid but empty mapping in the last input is
    // skipped; the same mapping is kept below when the flag is set.
    EXPECT_FALSE(PrepareJSON(skipped));
  }
  EXPECT_FALSE(PrepareJSON(R"({"id":"c","mapping":[]})", true));
  // With the flag set, an empty mapping object still makes a memory. The blank model slug gives no
  // Model line, a placeholder stands where the transcript would be, and an extra tag marks the
  // memory as empty.
  auto empty = PrepareJSON(R"({"id":"c","mapping":{},"default_model_slug":" "})", true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content,
            "ChatGPT conversation import\nTitle: Untitled ChatGPT conversation c\n"
            "Conversation ID: c\nMessage count: 0\n\nTranscript:\n[no text content]");
  EXPECT_EQ(empty->tags, (Strings{"import", "chatgpt-export", "empty-conversation"}));
}

// Files: the top-level forms, shards in numeric order as one export, the other files of
// the download refused with the name of the file to give, and each format's export given
// to the other's command.
TEST(ChatGPTTest, ExportFiles) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned. Writing to a name again replaces the old text, which
    // the wrapped.json cases below use.
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return (dir.path() / name).string();
  };
  auto one = [](const std::string& id) {
    return R"({"id":")" + id +
           R"(","mapping":{"n":{"message":{"author":{"role":"user"},"content":{"content_type":"text","parts":["Hi"]}}}}})";
  };
  // The numbers are padded unevenly so that the two orders differ: sorted as text, 010 would come
  // before 2, while by value the order is 1, 2, 10. The shared conversations and the manifest sit
  // in the same folder to show that they are passed over.
  std::filesystem::create_directories(dir.path() / "shards");
  write("shards/conversations-010.json", "[" + one("ten") + "]");
  write("shards/conversations-2.json", "[" + one("two") + "]");
  write("shards/conversations-001.json", "[" + one("one") + "," + one("one-b") + "]");
  write("shards/shared_conversations.json", "[" + one("shared") + "]");
  write("shards/export_manifest.json", R"({"version":1})");
  auto shards = PrepareFile((dir.path() / "shards").string());
  ASSERT_TRUE(shards) << shards.error().message();
  Strings ids;
  for (const auto& m : *shards) ids.push_back(m.conversation_id);
  // Within one shard the conversations keep their order in the array, hence one-b directly after
  // one.
  EXPECT_EQ(ids, (Strings{"one", "one-b", "two", "ten"}));

  // The download as it comes: a .zip whose other files are not read.
  const std::string zip =
      write("export.zip",
            testing::CraftZip(
                {{"chat.html", "<html>", true, std::nullopt},
                 {"shared_conversations.json", "[" + one("shared") + "]", true, std::nullopt},
                 {"export/conversations-001.json", "[" + one("z1") + "]", true, std::nullopt},
                 {"export/conversations-000.json", "[" + one("z0") + "]", true, std::nullopt},
                 {"user.json", "{}", true, std::nullopt}}));
  // The shards lie in a subfolder of the archive and are stored with 001 ahead of 000, so getting
  // z0 first shows that they are ordered by number and not by their place in the archive.
  auto zipped = PrepareFile(zip);
  ASSERT_TRUE(zipped) << zipped.error().message();
  ASSERT_EQ(zipped->size(), 2u);
  EXPECT_EQ((*zipped)[0].conversation_id, "z0");
  EXPECT_EQ((*zipped)[1].conversation_id, "z1");
  const std::string no_conversations =
      write("files.zip", testing::CraftZip({{"chat.html", "<html>", true, std::nullopt}}));
  auto refused = PrepareFile(no_conversations);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "reading " + no_conversations +
                ": the archive holds no conversations.json (found: chat.html); give the "
                "ChatGPT export archive that holds conversations.json");

  // The second key has a capital N: the wrapping member is matched without regard to case, like
  // the members inside a conversation.
  for (const std::string key : {"conversations", "conversatioNs"}) {
    auto wrapped = PrepareFile(write("wrapped.json", R"({")" + key + R"(":[)" + one("w") + "]}"));
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_EQ(wrapped->size(), 1u);
  }

  // In each message "$" stands for the file's path, known once the file is written. The text is
  // compared as a prefix, so an entry may stop early, as broken.json does before the parser's own
  // words.
  const struct {
    std::string name, text, message;
  } failures[] = {
      {"object.json", R"({"items":[]})",
       "parsing $: not a ChatGPT export: expected an array of conversations, or an object whose "
       "conversations member is one, found object"},
      {"broken.json", "[" + one("x") + ",", "parsing $: "},
      {"chat.html", "<html>",
       "reading $: this is chat.html of the ChatGPT export, which holds no conversations to "
       "import; give conversations.json (or the export .zip or the folder it was unpacked into)"},
      {"user.json", "{}", "reading $: this is user.json of the ChatGPT export"},
      {"message_feedback.json", "[]", "reading $: this is message_feedback.json of the ChatGPT"},
      {"export_manifest.json", "{}",
       "reading $: this is the manifest of a ChatGPT export, which holds no conversations; give "
       "conversations.json"},
      {"claude.json", R"([{"uuid":"u","chat_messages":[]}])",
       "reading $: this is a Claude export (its conversations have chat_messages and no "
       "mapping); import it with ovr import claude"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.text);
    auto read = PrepareFile(path);
    // For broken.json this holds although a complete conversation comes before the break:
    // PrepareFile returns the error and not the part already read.
    ASSERT_FALSE(read);
    std::string want = c.message;
    // Replaces the first "$" found, so each message above must contain one.
    want.replace(want.find('$'), 1, path);
    EXPECT_TRUE(read.error().message().starts_with(want)) << read.error().message();
  }

  // A ChatGPT export given to the Claude reader names the other command; one conversation
  // in Claude's shape among them is enough to read it as Claude's.
  const std::string chatgpt = write("conversations.json", "[" + one("a") + "," + one("b") + "]");
  auto as_claude = claude::ReadClaudeExport(
      chatgpt, [](int64_t, const claude::ClaudeConversation&) { return Status{}; });
  ASSERT_FALSE(as_claude);
  EXPECT_EQ(as_claude.error().message(),
            "reading " + chatgpt +
                ": this is a ChatGPT export (its conversations have a mapping and no "
                "chat_messages); import it with ovr import chatgpt");
  // The second element has a uuid and no mapping. That is enough for the Claude reader to accept
  // the array, even though the first element is a ChatGPT conversation.
  const std::string mixed = write("mixed.json", "[" + one("a") + R"(,{"uuid":"u"}])");
  EXPECT_TRUE(claude::ReadClaudeExport(
      mixed, [](int64_t, const claude::ClaudeConversation&) { return Status{}; }));
}

}  // namespace
}  // namespace ovl::chatgpt

namespace ovl::chatgpt {
namespace {

// Each format reads back the conversation id from the header it writes, and from nothing
// else: another format's header, a line that merely looks like it, or a content cut short.
TEST(ChatGPTTest, ConversationIdsReadBackFromContents) {
  // The "\n" in the title is a JSON escape, so the decoded title has two lines, and the second
  // looks just like the header's own id line.
  auto chatgpt = PrepareJSON(
      R"({"id":"g-7","title":"Two\nConversation ID: other","mapping":{"n":{"message":{"author":)"
      R"({"role":"user"},"content":{"content_type":"text","parts":["Conversation ID: x"]}}}}})");
  ASSERT_TRUE(chatgpt);
  claude::ClaudeConversation conversation;
  conversation.uuid = "u-1";
  const std::string claude_content = claude::BuildClaudeContent("Chat", conversation);
  // nullopt means that no id was found, while "" is an id line with nothing after it; the two must
  // stay apart.
  const struct {
    std::string content;
    std::optional<std::string> chatgpt_id, claude_id;
  } cases[] = {
      // A title of several lines holding an id line of its own leaves two: neither is taken.
      // The transcript is not looked at.
      {std::string(chatgpt->content), std::nullopt, std::nullopt},
      {std::string(PrepareJSON(R"({"id":"g-7","title":"Plain","mapping":{"n":{"message":{"author":)"
                               R"({"role":"user"},"content":{"content_type":"text","parts":)"
                               R"(["Conversation ID: x\nConversation ID: y"]}}}}})")
                       ->content),
       "g-7", std::nullopt},
      {claude_content, std::nullopt, "u-1"},
      {"ChatGPT conversation import\nTitle: t\nConversation ID: \nMessage count: 0", "",
       std::nullopt},
      {"ChatGPT conversation import\nTitle: t\nConversation ID: g9", "g9", std::nullopt},
      {"ChatGPT conversation import\nTitle: t\nConversation UUID: g9", std::nullopt, std::nullopt},
      {"ChatGPT conversation importer\nConversation ID: g9", std::nullopt, std::nullopt},
      {"Notes\nConversation ID: g9\n", std::nullopt, std::nullopt},
      {"ChatGPT conversation import", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto chatgpt_id = ChatGPTConversationIDIn(c.content);
    const auto claude_id = claude::ClaudeConversationUUIDIn(c.content);
    EXPECT_EQ(chatgpt_id ? std::optional<std::string>(*chatgpt_id) : std::nullopt, c.chatgpt_id);
    EXPECT_EQ(claude_id ? std::optional<std::string>(*claude_id) : std::nullopt, c.claude_id);
  }
}

}  // namespace
}  // namespace ovl::chatgpt
