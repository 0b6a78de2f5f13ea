/*
 * Checks the path from an exported conversation list to the memories made from it, in the same
 * order as the data moves. The first tests feed tables of input and wanted output to the string
 * helpers for slugs, paths, years, sender labels, message texts and titles. The next ones pass
 * hand-built conversations to PrepareClaudeMemory, where those results meet in one content text,
 * path list and tag list. The fixture tests then write real files and archives to a temporary
 * folder and read them back, either whole through LoadClaudeConversations or in one pass through
 * PrepareClaudeExport. Much of what they check is the exact error text, so rewording a message in
 * the library breaks tests here.
 */
#include "claude/claude.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_env.h"
#include "support/zip_craft.h"

namespace ovl::claude {
namespace {

using Strings = std::vector<std::string>;

// Fills only the sender, text and time. Tests that need content blocks or a uuid set those on the
// result afterwards.
ClaudeMessage Msg(std::string sender, std::string text, std::string created_at = "") {
  ClaudeMessage m;
  m.sender = std::move(sender);
  m.text = std::move(text);
  m.created_at = std::move(created_at);
  return m;
}

// A run of characters that are not ASCII letters or digits becomes one hyphen, and hyphens at the
// ends go. The two bytes of the o with umlaut therefore give a single hyphen in "hello-w-rld".
// Slugs stop at 60 characters, and a hyphen left at the cut goes too: the "Notes on migrating"
// title reaches 60 with the hyphen after "in", so 59 remain.
TEST(ClaudeTest, Slugs) {
  const std::string long_name(300, 'x');
  const struct {
    std::string title, want;
  } cases[] = {
      {"Planning the Q3 roadmap (part #2)", "planning-the-q3-roadmap-part-2"},
      {"  --Hello, W\xC3\xB6rld!--  ", "hello-w-rld"},
      {"Notes on migrating the billing service onto new clusters in March 2025",
       "notes-on-migrating-the-billing-service-onto-new-clusters-in"},
      // Kelvin sign and capital I with dot above lower-case to ASCII k and i.
      {"\xE2\x84\xAA\xC4\xB0t \xC3\x9F", "kit"},
      {"!!! \xE6\x9D\xB1\xE4\xBA\xAC ???", ""},
      {"a\xFF\xFE"
       "b",
       "a-b"},
      {long_name + " tail", std::string(60, 'x')},
      {"Untitled Claude conversation 1B2C3D4E-AAAA-BBBB-CCCC-123456789012",
       "untitled-claude-conversation-1b2c3d4e-aaaa-bbbb-cccc-1234567"},
  };
  // The streamed title names the failing row, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(SlugifyClaudeTitle(c.title), c.want) << c.title;
  // Index 7 is the row with the UUID title, whose slug is cut inside the last UUID group at
  // exactly 60. A row inserted above it shifts the index.
  EXPECT_EQ(SlugifyClaudeTitle(cases[7].title).size(), 60u);
}

// Backslashes separate segments just as slashes do. Each segment is trimmed, including the
// ideographic space U+3000 in the last row, and empty segments drop out, so "/" and "" both give
// an empty path.
TEST(ClaudeTest, NormalisedPaths) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" /imports\\claude// ", "imports/claude"},
      {"imports/claude", "imports/claude"},
      {"imports\\\\claude", "imports/claude"},
      {"/", ""},
      {"", ""},
      {" a / b \xE3\x80\x80/ c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeClaudePath(c.in), c.want) << c.in;
}

// The year is taken after conversion to UTC, not read off the first digits. 23:30 on 31 December
// 2024 at -05:00 is 04:30 on 1 January 2025, hence "2025". An offset of +00:60 is accepted and
// moves midnight of 1 January 2024 back an hour into 2023. One-digit hours and a comma before the
// fraction pass as well, and year 0999 comes out without its leading zero. A rejected form gives
// an empty string rather than an error.
TEST(ClaudeTest, Years) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"2024-06-01T10:00:00Z", "2024"},
      {"2024-06-01T10:00:00.123456789Z", "2024"},
      {"2024-06-01T10:00:00,5Z", "2024"},
      {"2024-06-01T9:00:00Z", "2024"},
      {"2024-12-31T23:30:00-05:00", "2025"},
      {"2025-01-01T00:30:00+01:00", "2024"},
      {"2024-02-29T00:00:00Z", "2024"},
      {"2000-02-29T00:00:00Z", "2000"},
      {"2024-06-01T10:00:00+24:00", "2024"},
      {"2024-01-01T00:00:00+00:60", "2023"},
      {"0999-06-01T00:00:00Z", "999"},
      // Rejected forms.
      {"", ""},
      {"2024-06-01 10:00:00", ""},
      {"2024-06-01t10:00:00z", ""},
      {"2024-06-01T10:00:00", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-00-01T00:00:00Z", ""},
      {"2024-02-30T00:00:00Z", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"1900-02-29T00:00:00Z", ""},
      {"2024-04-31T00:00:00Z", ""},
      {"2024-06-01T24:00:00Z", ""},
      {"2024-06-01T10:60:00Z", ""},
      {"2024-06-01T10:00:60Z", ""},
      {"2024-06-01T100:00:00Z", ""},
      {"2024-06-01T10:00:00.Z", ""},
      {"2024-06-01T10:00:00+25:00", ""},
      {"2024-06-01T10:00:00+01:61", ""},
      {"2024-06-01T10:00:00+0100", ""},
      {"2024-06-01T10:00:00Z ", ""},
      {" 2024-06-01T10:00:00Z", ""},
      {"24-06-01T10:00:00Z", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeConversationYear(c.in), c.want) << c.in;
}

// The label is trimmed and lower-cased, then its first character is raised, and a blank sender
// becomes "Unknown". This works on characters, not bytes: the accented capital stays while the
// rest of its word is lowered, and the sharp s is left as it is. That literal is split because C
// is a hex digit and would otherwise be read as part of the escape before it.
TEST(ClaudeTest, SenderLabels) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"human", "Human"},
      {" Human ", "Human"},
      {"HUMAN", "Human"},
      {"assistant", "Assistant"},
      {"", "Unknown"},
      {" \t", "Unknown"},
      {"system", "System"},
      {" SYSTEM ", "System"},
      {"\xC3\x89"
       "CLAIR",
       "\xC3\x89"
       "clair"},
      {"\xC3\x9Fx", "\xC3\x9Fx"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatClaudeSender(c.in), c.want) << c.in;
}

TEST(ClaudeTest, MessageTexts) {
  // The message's own text is only whitespace, which counts as empty, so the content blocks are
  // used instead.
  ClaudeMessage blocks = Msg("human", " \n ");
  // Blocks count when their type is exactly "text" or is empty; "Text" with a capital does not
  // match. Their texts are trimmed, blank ones drop out, and the rest are joined with an empty
  // line between them.
  blocks.content = {{"text", "  first  "},
                    {"", "second\n"},
                    {"tool_use", "ignored"},
                    {"Text", "ignored too"},
                    {"text", "   "}};
  EXPECT_EQ(ExtractClaudeMessageText(blocks), "first\n\nsecond");

  // Text of the message's own wins over its blocks: "block" must not show up in the result, not
  // even appended.
  ClaudeMessage own = Msg("human", "  own text ");
  own.content = {{"text", "block"}};
  EXPECT_EQ(ExtractClaudeMessageText(own), "own text");

  ClaudeMessage none = Msg("human", "");
  none.content = {{"image", "x"}, {"text", ""}};
  EXPECT_EQ(ExtractClaudeMessageText(none), "");
}

// The title is the trimmed name if there is one, then the first message text that is not blank,
// then a fixed phrase with the uuid. Only a title taken from a message is shortened: 80 bytes pass
// untouched, while 81 become 77 bytes plus three dots, which is 80 again. A name of 500 characters
// stays whole.
TEST(ClaudeTest, Titles) {
  const std::string eighty(80, 'a');
  const std::string eighty_one = std::string(80, 'a') + "b";
  // A two-byte character across byte 77: the cut backs off to the character boundary.
  const std::string split = std::string(76, 'a') + "\xC3\xA9" + std::string(10, 'b');
  const struct {
    std::string name, first_text, want;
  } cases[] = {
      {"  Named  ", "text", "Named"},
      {std::string(500, 'n'), "", std::string(500, 'n')},
      {" ", eighty, eighty},
      {"", eighty_one, std::string(77, 'a') + "..."},
      {"", split, std::string(76, 'a') + "..."},
      {"", "line one\nline two", "line one\nline two"},
      {"", "", "Untitled Claude conversation u-1"},
  };
  for (const auto& c : cases) {
    ClaudeConversation conv;
    conv.uuid = "u-1";
    conv.name = c.name;
    // The blank message in front makes the search go on to the second one instead of settling for
    // the first.
    conv.chat_messages = {Msg("human", "  "), Msg("human", c.first_text)};
    EXPECT_EQ(DeriveClaudeTitle(conv), c.want) << c.name << "|" << c.first_text;
  }
}

// Blank messages leave no entry, so four messages give three strings. The time is printed in
// brackets as it stands whenever it is not the empty string; the three spaces are neither trimmed
// nor treated as missing.
TEST(ClaudeTest, TranscriptEntries) {
  const std::vector<ClaudeMessage> messages = {Msg("human", "hi", "2024-05-01T09:30:00Z"),
                                               Msg("assistant", "   "), Msg("", "who?", "   "),
                                               Msg("System", "note")};
  EXPECT_EQ(BuildClaudeTranscript(messages), (Strings{"Human [2024-05-01T09:30:00Z]:\nhi",
                                                      "Unknown [   ]:\nwho?", "System:\nnote"}));
}

TEST(ClaudeTest, PreparesOneConversationExactly) {
  ClaudeConversation conv;
  conv.uuid = "1b2c3d4e-aaaa-bbbb-cccc-123456789012";
  conv.name = "";
  conv.summary = "  A short summary.\n ";
  // Still 2024 in local time but 2025 in UTC. The "Created at" line must keep this string as
  // given, while the year path below uses the UTC year.
  conv.created_at = "2024-12-31T23:30:00-05:00";
  conv.updated_at = "2025-01-02T08:00:00Z";
  ClaudeMessage blocks = Msg("assistant", "", "2024-12-31T23:31:00-05:00");
  // The tool_use block must vanish, and the block without a type must count as text. The markup
  // characters check that nothing is escaped on the way into the content.
  blocks.content = {{"text", "Sure <b>&</b>"}, {"tool_use", "x"}, {"", "Done."}};
  conv.chat_messages = {
      Msg("human", "  Plan the Q3 roadmap, please  ", "2024-12-31T23:30:00-05:00"),
      Msg("human", ""), blocks};

  // The base path arrives with spaces, a backslash and outer slashes to show that it is normalised
  // before the other paths are built on it. The false argument asks for empty conversations to be
  // skipped.
  auto prepared = PrepareClaudeMemory(" /notes\\ai/ ", {"work", "claude-export"}, false, conv);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->conversation_id, conv.uuid);
  EXPECT_EQ(prepared->title, "Plan the Q3 roadmap, please");
  // Counts messages that have text, not list entries: the empty human message is left out, so
  // three become two.
  EXPECT_EQ(prepared->message_count, 2);
  EXPECT_EQ(prepared->content,
            "Claude conversation import\n"
            "Title: Plan the Q3 roadmap, please\n"
            "Conversation UUID: 1b2c3d4e-aaaa-bbbb-cccc-123456789012\n"
            "Created at: 2024-12-31T23:30:00-05:00\n"
            "Updated at: 2025-01-02T08:00:00Z\n"
            "Summary: A short summary.\n"
            "Message count: 2\n"
            "\n"
            "Transcript:\n"
            "Human [2024-12-31T23:30:00-05:00]:\n"
            "Plan the Q3 roadmap, please\n"
            "\n---\n\n"
            "Assistant [2024-12-31T23:31:00-05:00]:\n"
            "Sure <b>&</b>\n\nDone.");
  EXPECT_EQ(prepared->paths, (Strings{"notes/ai", "notes/ai/conversations", "notes/ai/year/2025",
                                      "notes/ai/title/plan-the-q3-roadmap-please"}));
  // The fixed tags come first and the caller's follow. The caller's own "claude-export" is dropped
  // as a duplicate, which leaves "work" in third place.
  EXPECT_EQ(prepared->tags, (Strings{"import", "claude-export", "work"}));
}

TEST(ClaudeTest, SkipRuleAndEmptyConversations) {
  ClaudeConversation conv;
  conv.uuid = "abc";
  conv.chat_messages = {Msg("human", "  "), Msg("assistant", "")};
  const Strings extra = {"x"};

  // With neither message text nor a summary and the flag off, nothing is returned. This is a skip,
  // not an error.
  EXPECT_FALSE(PrepareClaudeMemory("imports/claude", extra, false, conv));

  // The same conversation with the flag on. Having no dates, it gets no "Created at" or "Updated
  // at" line and no year path, and the transcript holds a placeholder.
  auto included = PrepareClaudeMemory("imports/claude", extra, true, conv);
  ASSERT_TRUE(included);
  EXPECT_EQ(included->message_count, 0);
  EXPECT_EQ(included->title, "Untitled Claude conversation abc");
  EXPECT_EQ(included->tags, (Strings{"import", "claude-export", "x", "empty-conversation"}));
  EXPECT_EQ(included->content,
            "Claude conversation import\nTitle: Untitled Claude conversation abc\n"
            "Conversation UUID: abc\nMessage count: 0\n\nTranscript:\n[no text content]");
  EXPECT_EQ(included->paths, (Strings{"imports/claude", "imports/claude/conversations",
                                      "imports/claude/title/untitled-claude-conversation-abc"}));

  // A summary alone is enough to keep a conversation with the flag off. The "empty-conversation"
  // tag still appears, because it goes by the message texts and not by the summary.
  conv.summary = " kept by its summary ";
  auto summarised = PrepareClaudeMemory("", extra, false, conv);
  ASSERT_TRUE(summarised);
  EXPECT_EQ(summarised->tags, (Strings{"import", "claude-export", "x", "empty-conversation"}));
  // An empty base path: the first path drops out and the others start with "/".
  EXPECT_EQ(summarised->paths,
            (Strings{"/conversations", "/title/untitled-claude-conversation-abc"}));
}

// Values are compared after trimming and with case, so "A" and "a" both stay. The first occurrence
// fixes the position.
TEST(ClaudeTest, TagsAreTrimmedAndUnique) {
  EXPECT_EQ(UniqueNonEmptyStrings({" a ", "a", "", "  ", "b", "A", "b "}),
            (Strings{"a", "b", "A"}));

  ClaudeConversation conv;
  // Without this summary the conversation would be skipped, since it has no messages and the flag
  // below is false.
  conv.summary = "s";
  auto prepared = PrepareClaudeMemory(
      "p", {"import", " claude-export ", "", "Import", "empty-conversation", "x", "x "}, false,
      conv);
  ASSERT_TRUE(prepared);
  // The caller's "empty-conversation" keeps its place ahead of "x"; the one added for a
  // conversation without text is then a duplicate and does not show up at the end.
  EXPECT_EQ(prepared->tags,
            (Strings{"import", "claude-export", "Import", "empty-conversation", "x"}));
}

// ---------------------------------------------------------------------------------------
// Reading files

class ClaudeFileTest : public ::testing::Test {
 protected:
  // The counter gives each call a new name, so files written earlier in a test stay intact. The
  // stream is a temporary that closes at the end of its statement, so the bytes are written out
  // before the path is returned. Binary mode keeps line endings unchanged.
  std::string Write(const std::string& bytes, const std::string& extension = ".json") {
    const std::string path = (dir_.path() / ("export" + std::to_string(++n_) + extension)).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An archive holding conversations.json (claiming `claimed` bytes when set).
  std::string WriteZip(const std::string& conversations,
                       std::optional<uint64_t> claimed = std::nullopt) {
    // The third field asks for a compressed entry. A claimed size goes into the header in place of
    // the true one, which lets a test lie about the size without making a large file.
    return Write(testing::CraftZip({{"conversations.json", conversations, true, claimed}}), ".zip");
  }

  testing::TempDir dir_;
  // GoogleTest builds a new fixture object for each test, so numbering starts again from there.
  int n_ = 0;
};

TEST_F(ClaudeFileTest, DecodesMembersLeniently) {
  // Member names in any case, unknown members (even huge numbers), nulls, null elements,
  // and a second conversation that must not inherit anything from the first.
  const std::string file = Write(R"([
    {"UUID": "c1", "Name": "First", "summary": null, "Created_At": "2024-01-01T00:00:00Z",
     "extra": {"deep": [1e400, 123456789012345678901234567890]},
     "chat_messages": [
       {"uuid": "m1", "text": "", "sender": "human", "created_at": "t1",
        "content": [{"type": "text", "text": "from block"}, null]},
       null,
       {"TEXT": "plain", "Sender": "assistant"}]},
    {"uuid": "c2", "chat_messages": [{"text": "only"}]},
    null
  ])");
  auto loaded = LoadClaudeConversations(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The null at the end of the array counts as a conversation with empty fields; it is not
  // dropped.
  ASSERT_EQ(loaded->size(), 3u);

  const ClaudeConversation& first = (*loaded)[0];
  EXPECT_EQ(first.uuid, "c1");
  EXPECT_EQ(first.name, "First");
  EXPECT_EQ(first.summary, "");
  EXPECT_EQ(first.created_at, "2024-01-01T00:00:00Z");
  ASSERT_EQ(first.chat_messages.size(), 3u);
  EXPECT_EQ(first.chat_messages[0].uuid, "m1");
  EXPECT_EQ(first.chat_messages[0].created_at, "t1");
  // A null block likewise keeps its place as an empty block, and the null message below keeps
  // index 1. Dropping either would shift the positions checked here.
  ASSERT_EQ(first.chat_messages[0].content.size(), 2u);
  EXPECT_EQ(first.chat_messages[0].content[0].text, "from block");
  EXPECT_EQ(first.chat_messages[0].content[1].text, "");
  EXPECT_EQ(first.chat_messages[1].sender, "");
  EXPECT_EQ(first.chat_messages[2].text, "plain");
  EXPECT_EQ(first.chat_messages[2].sender, "assistant");

  const ClaudeConversation& second = (*loaded)[1];
  EXPECT_EQ(second.uuid, "c2");
  EXPECT_EQ(second.name, "");
  EXPECT_EQ(second.created_at, "");
  ASSERT_EQ(second.chat_messages.size(), 1u);
  EXPECT_EQ(second.chat_messages[0].text, "only");
  EXPECT_EQ(second.chat_messages[0].uuid, "");
  EXPECT_EQ(second.chat_messages[0].sender, "");
  EXPECT_TRUE(second.chat_messages[0].content.empty());

  EXPECT_EQ((*loaded)[2].uuid, "");
  EXPECT_TRUE((*loaded)[2].chat_messages.empty());
}

// A top-level null reads as an empty list, not as a fault.
TEST_F(ClaudeFileTest, EmptyExports) {
  for (const std::string bytes : {"[]", " null\n"}) {
    auto loaded = LoadClaudeConversations(Write(bytes));
    ASSERT_TRUE(loaded) << bytes;
    EXPECT_TRUE(loaded->empty());
  }
}

// One fault anywhere fails the whole file, even after a sound conversation as in the second row. A
// byte order mark, a second top-level value, a missing bracket and an empty file are faults too.
TEST_F(ClaudeFileTest, RejectsWhatIsNotAnExport) {
  const std::string cases[] = {
      R"({"uuid": "x"})",
      R"([{"uuid": "a", "chat_messages": []}, {"uuid": "b", "chat_messages": "text"}])",
      R"([{"uuid": 5}])",
      R"([{"chat_messages": [{"content": {"type": "text"}}]}])",
      R"([{"chat_messages": ["message"]}])",
      R"([{"chat_messages": [{"content": [{"text": true}]}]}])",
      "[\"conversation\"]",
      "\xEF\xBB\xBF[]",
      "[] []",
      "[{}",
      "",
  };
  for (const std::string& bytes : cases) {
    const std::string file = Write(bytes);
    auto loaded = LoadClaudeConversations(file);
    ASSERT_FALSE(loaded) << bytes;
    // Faults in the text start with "parsing", while a file that cannot be opened starts with
    // "reading", as the missing file below shows.
    EXPECT_TRUE(loaded.error().message().starts_with("parsing " + file + ": "))
        << loaded.error().message();
    // The cause carries the parser's message without the file name, which lets the archive tests
    // compare it under a different path.
    EXPECT_NE(loaded.error().cause(), nullptr);
  }

  const std::string missing = (dir_.path() / "missing.json").string();
  auto loaded = LoadClaudeConversations(missing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "reading " + missing + ": open " + missing + ": no such file or directory");
}

TEST_F(ClaudeFileTest, PreparesAnExportInOnePass) {
  const std::string file = Write(R"([
    {"uuid": "a", "chat_messages": [{"text": "hello"}]},
    {"uuid": "b", "chat_messages": [{"text": " "}]},
    {"uuid": "c", "summary": "kept"},
    {"uuid": "d", "chat_messages": [{"text": "bye"}]}
  ])");
  // A limit of 0 means no limit. Otherwise it bounds the conversations scanned, not those kept:
  // with 2, "a" is kept and "b" is skipped, and "c" is not taken up to fill the gap.
  const struct {
    int64_t limit;
    int64_t scanned, skipped;
    Strings ids;
  } cases[] = {
      {0, 4, 1, {"a", "c", "d"}},
      {2, 2, 1, {"a"}},
      {4, 4, 1, {"a", "c", "d"}},
      {10, 4, 1, {"a", "c", "d"}},
  };
  for (const auto& c : cases) {
    auto out = PrepareClaudeExport(file, "imports/claude", {}, c.limit, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->scanned, c.scanned) << c.limit;
    EXPECT_EQ(out->skipped, c.skipped) << c.limit;
    Strings ids;
    for (const auto& p : out->prepared) ids.push_back(p.conversation_id);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }

  // A fault past the limit still fails the whole file.
  const std::string bad = Write(R"([{"uuid": "a"}, {"uuid": "b", "name": 1}])");
  auto out = PrepareClaudeExport(bad, "imports/claude", {}, 1, true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("parsing " + bad + ": ")) << out.error().message();
}

// A file that starts like a zip archive but is none fails as an unreadable file, naming it.
TEST_F(ClaudeFileTest, DamagedArchiveIsAnUnreadableFile) {
  // The signature and the text are separate literals because the "a" of "ame" would otherwise be
  // read as another hex digit of the last escape.
  const std::string file = Write(std::string("PK\x03\x04", 4) + "ame\":\"x\"}]");
  auto out = PrepareClaudeExport(file, "imports/claude", {}, 0, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("reading " + file + ": ")) << out.error().message();
}

// A well-formed export is read one conversation at a time; anything else is read whole.
// Both ways must give the same result: the same memories, or the same message.
TEST_F(ClaudeFileTest, StreamedAndWholeReadingsAgree) {
  const std::string big(5 << 20, 'x');  // larger than the first read window
  const std::string cases[] = {
      "[]",
      " [ ] \n",
      "null",
      R"([{"uuid": "a", "chat_messages": [{"text": "hi"}]}, null, {"uuid": "c", "summary": "s"}])",
      "[{\"uuid\": \"big\", \"chat_messages\": [{\"text\": \"" + big + "\"}]}, {\"uuid\": \"d\"}]",
      "[{\"uuid\": \"bad\xff\", \"summary\": \"\\ud800\", \"x\": 1e999}]",
      // A type fault before a syntax fault: the syntax fault is what the whole file shows.
      R"([{"uuid": 5}, {"uuid": "b",}])",
      R"([{"uuid": "a"},,{"uuid": "b"}])",
      R"([{"uuid": "a"}] [])",
      R"([{"uuid": "a"})",
      "[1]",
      "\xEF\xBB\xBF[]",
      "",
  };
  for (const std::string& bytes : cases) {
    // Cut to 80 bytes because one case holds 5 MiB, which a failure would otherwise print in full.
    SCOPED_TRACE(bytes.substr(0, 80));
    const std::string file = Write(bytes);
    // Empty conversations are included, so both readings give one result per array element and can
    // be compared index by index below, nulls among them.
    auto streamed = PrepareClaudeExport(file, "imports/claude", {}, 0, true);
    auto whole = LoadClaudeConversations(file);
    ASSERT_EQ(streamed.has_value(), whole.has_value());
    if (!whole) {
      // Both readings name the same file, so the full messages can be compared, prefix included.
      EXPECT_EQ(streamed.error().message(), whole.error().message());
      continue;
    }
    ASSERT_EQ(streamed->prepared.size(), whole->size());
    for (size_t i = 0; i < whole->size(); ++i) {
      auto expected = PrepareClaudeMemory("imports/claude", {}, true, (*whole)[i]);
      ASSERT_TRUE(expected);
      EXPECT_EQ(streamed->prepared[i].conversation_id, expected->conversation_id);
      EXPECT_EQ(streamed->prepared[i].content, expected->content);
    }
  }
}

// An entry is inflated as a stream and held to the size its header gives; headers that
// claim more than an export can hold, or a ratio only a bomb has, are refused before
// anything is inflated. None of these allocates what a header claims.
TEST_F(ClaudeFileTest, ArchiveEntriesAreHeldToTheirHeaders) {
  // Blanks inside an array are valid JSON, so this is an empty export of a little over 2 MiB that
  // compresses to very little.
  const std::string spaces = "[" + std::string(2 << 20, ' ') + "]";
  // The first two rows fail on the header alone. The 20 GiB claim also breaks the 200 times ratio
  // but reports the 16 GiB limit, so that limit is checked first. The ratio is not applied to
  // small claims: 5000 bytes from 4 is 1250 times, yet that entry is inflated and found to be
  // short. The 1000 byte claim fails because more data comes out than it allows.
  const struct {
    std::string data;
    uint64_t claimed;
    std::string message;  // after "reading <file>: "
  } cases[] = {
      {"[]", uint64_t{8} << 30,
       "archive entry conversations.json is larger than 200 times its compressed size (its "
       "header says 8589934592 bytes from 4), as only a decompression bomb or a damaged "
       "archive is"},
      {"[]", uint64_t{20} << 30,
       "archive entry conversations.json is larger than 16 GiB, the most one entry may hold "
       "(its header says 21474836480 bytes)"},
      {spaces, 1000,
       "archive entry conversations.json is larger than its header says (1000 bytes); the "
       "archive is damaged"},
      {"[]", 5000,
       "archive entry conversations.json is shorter than its header says (2 of 5000 bytes); the "
       "archive is damaged"},
  };
  for (const auto& c : cases) {
    const std::string file = WriteZip(c.data, c.claimed);
    auto out = PrepareClaudeExport(file, "imports/claude", {}, 0, false);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), "reading " + file + ": " + c.message);
  }
  // An archive inside the archive is held to the same limits before it is copied out.
  const std::string inner = testing::CraftZip({{"conversations.json", "[]", true, std::nullopt}});
  // The inner archive is sound; only the outer header's claim of 8 GiB for it is false.
  const std::string outer =
      Write(testing::CraftZip({{"part/inner.zip", inner, true, uint64_t{8} << 30}}), ".zip");
  auto nested = PrepareClaudeExport(outer, "imports/claude", {}, 0, false);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().message().starts_with(
      "reading " + outer + ": archive entry part/inner.zip is larger than 200 times"))
      << nested.error().message();

  // The true size in the header: read as usual.
  auto out = PrepareClaudeExport(WriteZip(spaces), "imports/claude", {}, 0, false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->scanned, 0);
}

// An archive entry that is not a well-formed export gives the message the same file gives
// on disk; past the size read whole for that message, the first fault the stream met.
TEST_F(ClaudeFileTest, ArchiveEntriesFailAsFilesDo) {
  const std::string cases[] = {
      "null",
      R"([{"uuid": 5}, {"uuid": "b",}])",
      R"([{"uuid": "a"},,{"uuid": "b"}])",
      R"([{"uuid": "a"}] [])",
      R"([{"uuid": "a"})",
      "[1]",
      "\xEF\xBB\xBF[]",
      "",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    const std::string plain = Write(bytes);
    const std::string zip = WriteZip(bytes);
    auto from_file = PrepareClaudeExport(plain, "imports/claude", {}, 0, true);
    auto from_zip = PrepareClaudeExport(zip, "imports/claude", {}, 0, true);
    ASSERT_EQ(from_file.has_value(), from_zip.has_value());
    // Only the "null" row succeeds, and it must do so both ways; it has no message to compare.
    if (from_file) continue;
    EXPECT_EQ(from_zip.error().message(),
              "parsing " + zip + "/conversations.json: " + from_file.error().cause()->message());
  }

  // Text that does not look like a bomb to the guards.
  std::string text(17 << 20, ' ');
  // The fixed seed gives the same text on every run. Unsigned arithmetic wraps by definition, and
  // the digit is taken from bits 16 to 19 because the lowest bits of such a generator repeat after
  // a few steps. Random hex digits compress only to about half, far below the 200 times ratio.
  uint32_t seed = 1;
  for (char& ch : text) {
    seed = seed * 1103515245 + 12345;
    ch = "0123456789abcdef"[(seed >> 16) & 15];
  }
  // The array is left open on purpose. The first tail closes it and adds a stray character; the
  // second adds a conversation with a number as its uuid.
  const std::string big = R"([{"uuid": "a", "summary": ")" + text + "\"}";
  const struct {
    std::string tail, message;
  } large[] = {
      {"] x", "invalid character 'x' after top-level value"},
      {", {\"uuid\": 1}]", "json: cannot unmarshal number into field uuid of type string"},
  };
  for (const auto& c : large) {
    // Stored, not compressed: the same stream, and no time spent deflating.
    const std::string zip = Write(
        testing::CraftZip({{"conversations.json", big + c.tail, false, std::nullopt}}), ".zip");
    auto out = PrepareClaudeExport(zip, "imports/claude", {}, 0, true);
    ASSERT_FALSE(out) << c.tail;
    EXPECT_EQ(out.error().message(), "parsing " + zip + "/conversations.json: " + c.message);
  }
}

#ifndef _WIN32
// A FIFO is refused at once, never opened for a writer that does not come: given as the
// export, and named like an export file inside a folder (where it is not an export file).
TEST_F(ClaudeFileTest, FifosAreRefusedWithoutWaiting) {
  const std::string fifo = (dir_.path() / "fifo.json").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // first and checked later would hang this test instead of failing it.
  auto out = PrepareClaudeExport(fifo, "imports/claude", {}, 0, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "reading " + fifo + ": open " + fifo + ": not a regular file");

  const std::filesystem::path folder = dir_.path() / "unpacked";
  std::filesystem::create_directories(folder);
  // Both names are ones the folder search looks for, so only the file type can rule them out. The
  // message still lists them as found, which shows the user what was passed over.
  ASSERT_EQ(mkfifo((folder / "conversations.json").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((folder / "conversations-000.zip").c_str(), 0600), 0);
  out = PrepareClaudeExport(folder.string(), "imports/claude", {}, 0, false);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "reading " + folder.string() +
      ": no conversations.json or conversations archive in this "
      "folder (found: conversations-000.zip, conversations.json)"))
      << out.error().message();
}
#endif

}  // namespace
}  // namespace ovl::claude
