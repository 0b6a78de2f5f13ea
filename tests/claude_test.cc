#include "claude/claude.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace ovl::claude {
namespace {

using Strings = std::vector<std::string>;

claudeMessage Msg(std::string sender, std::string text, std::string created_at = "") {
  claudeMessage m;
  m.Sender = std::move(sender);
  m.Text = std::move(text);
  m.CreatedAt = std::move(created_at);
  return m;
}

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
  for (const auto& c : cases) EXPECT_EQ(slugifyClaudeTitle(c.title), c.want) << c.title;
  EXPECT_EQ(slugifyClaudeTitle(cases[7].title).size(), 60u);
}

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
  for (const auto& c : cases) EXPECT_EQ(normalizeClaudePath(c.in), c.want) << c.in;
}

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
  for (const auto& c : cases) EXPECT_EQ(claudeConversationYear(c.in), c.want) << c.in;
}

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
  for (const auto& c : cases) EXPECT_EQ(formatClaudeSender(c.in), c.want) << c.in;
}

TEST(ClaudeTest, MessageTexts) {
  claudeMessage blocks = Msg("human", " \n ");
  blocks.Content = {{"text", "  first  "},
                    {"", "second\n"},
                    {"tool_use", "ignored"},
                    {"Text", "ignored too"},
                    {"text", "   "}};
  EXPECT_EQ(extractClaudeMessageText(blocks), "first\n\nsecond");

  claudeMessage own = Msg("human", "  own text ");
  own.Content = {{"text", "block"}};
  EXPECT_EQ(extractClaudeMessageText(own), "own text");

  claudeMessage none = Msg("human", "");
  none.Content = {{"image", "x"}, {"text", ""}};
  EXPECT_EQ(extractClaudeMessageText(none), "");
}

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
    claudeConversation conv;
    conv.UUID = "u-1";
    conv.Name = c.name;
    conv.ChatMessages = {Msg("human", "  "), Msg("human", c.first_text)};
    EXPECT_EQ(deriveClaudeTitle(conv), c.want) << c.name << "|" << c.first_text;
  }
}

TEST(ClaudeTest, TranscriptEntries) {
  const std::vector<claudeMessage> messages = {Msg("human", "hi", "2024-05-01T09:30:00Z"),
                                               Msg("assistant", "   "), Msg("", "who?", "   "),
                                               Msg("System", "note")};
  EXPECT_EQ(buildClaudeTranscript(messages), (Strings{"Human [2024-05-01T09:30:00Z]:\nhi",
                                                      "Unknown [   ]:\nwho?", "System:\nnote"}));
}

TEST(ClaudeTest, PreparesOneConversationExactly) {
  claudeConversation conv;
  conv.UUID = "1b2c3d4e-aaaa-bbbb-cccc-123456789012";
  conv.Name = "";
  conv.Summary = "  A short summary.\n ";
  conv.CreatedAt = "2024-12-31T23:30:00-05:00";
  conv.UpdatedAt = "2025-01-02T08:00:00Z";
  claudeMessage blocks = Msg("assistant", "", "2024-12-31T23:31:00-05:00");
  blocks.Content = {{"text", "Sure <b>&</b>"}, {"tool_use", "x"}, {"", "Done."}};
  conv.ChatMessages = {Msg("human", "  Plan the Q3 roadmap, please  ", "2024-12-31T23:30:00-05:00"),
                       Msg("human", ""), blocks};

  auto prepared = prepareClaudeMemory(" /notes\\ai/ ", {"work", "claude-export"}, false, conv);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->ConversationID, conv.UUID);
  EXPECT_EQ(prepared->Title, "Plan the Q3 roadmap, please");
  EXPECT_EQ(prepared->MessageCount, 2);
  EXPECT_EQ(prepared->Content,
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
  EXPECT_EQ(prepared->Paths, (Strings{"notes/ai", "notes/ai/conversations", "notes/ai/year/2025",
                                      "notes/ai/title/plan-the-q3-roadmap-please"}));
  EXPECT_EQ(prepared->Tags, (Strings{"import", "claude-export", "work"}));
}

TEST(ClaudeTest, SkipRuleAndEmptyConversations) {
  claudeConversation conv;
  conv.UUID = "abc";
  conv.ChatMessages = {Msg("human", "  "), Msg("assistant", "")};
  const Strings extra = {"x"};

  EXPECT_FALSE(prepareClaudeMemory("imports/claude", extra, false, conv));

  auto included = prepareClaudeMemory("imports/claude", extra, true, conv);
  ASSERT_TRUE(included);
  EXPECT_EQ(included->MessageCount, 0);
  EXPECT_EQ(included->Title, "Untitled Claude conversation abc");
  EXPECT_EQ(included->Tags, (Strings{"import", "claude-export", "x", "empty-conversation"}));
  EXPECT_EQ(included->Content,
            "Claude conversation import\nTitle: Untitled Claude conversation abc\n"
            "Conversation UUID: abc\nMessage count: 0\n\nTranscript:\n[no text content]");
  EXPECT_EQ(included->Paths, (Strings{"imports/claude", "imports/claude/conversations",
                                      "imports/claude/title/untitled-claude-conversation-abc"}));

  conv.Summary = " kept by its summary ";
  auto summarised = prepareClaudeMemory("", extra, false, conv);
  ASSERT_TRUE(summarised);
  EXPECT_EQ(summarised->Tags, (Strings{"import", "claude-export", "x", "empty-conversation"}));
  // An empty base path: the first path drops out and the others start with "/".
  EXPECT_EQ(summarised->Paths,
            (Strings{"/conversations", "/title/untitled-claude-conversation-abc"}));
}

TEST(ClaudeTest, TagsAreTrimmedAndUnique) {
  EXPECT_EQ(uniqueNonEmptyStrings({" a ", "a", "", "  ", "b", "A", "b "}),
            (Strings{"a", "b", "A"}));

  claudeConversation conv;
  conv.Summary = "s";
  auto prepared = prepareClaudeMemory(
      "p", {"import", " claude-export ", "", "Import", "empty-conversation", "x", "x "}, false,
      conv);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->Tags,
            (Strings{"import", "claude-export", "Import", "empty-conversation", "x"}));
}

// ---------------------------------------------------------------------------------------
// Reading files

class ClaudeFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    const std::string path = (dir_.path() / ("export" + std::to_string(++n_) + ".json")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testing::TempDir dir_;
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
  auto loaded = loadClaudeConversations(file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);

  const claudeConversation& first = (*loaded)[0];
  EXPECT_EQ(first.UUID, "c1");
  EXPECT_EQ(first.Name, "First");
  EXPECT_EQ(first.Summary, "");
  EXPECT_EQ(first.CreatedAt, "2024-01-01T00:00:00Z");
  ASSERT_EQ(first.ChatMessages.size(), 3u);
  EXPECT_EQ(first.ChatMessages[0].UUID, "m1");
  EXPECT_EQ(first.ChatMessages[0].CreatedAt, "t1");
  ASSERT_EQ(first.ChatMessages[0].Content.size(), 2u);
  EXPECT_EQ(first.ChatMessages[0].Content[0].Text, "from block");
  EXPECT_EQ(first.ChatMessages[0].Content[1].Text, "");
  EXPECT_EQ(first.ChatMessages[1].Sender, "");
  EXPECT_EQ(first.ChatMessages[2].Text, "plain");
  EXPECT_EQ(first.ChatMessages[2].Sender, "assistant");

  const claudeConversation& second = (*loaded)[1];
  EXPECT_EQ(second.UUID, "c2");
  EXPECT_EQ(second.Name, "");
  EXPECT_EQ(second.CreatedAt, "");
  ASSERT_EQ(second.ChatMessages.size(), 1u);
  EXPECT_EQ(second.ChatMessages[0].Text, "only");
  EXPECT_EQ(second.ChatMessages[0].UUID, "");
  EXPECT_EQ(second.ChatMessages[0].Sender, "");
  EXPECT_TRUE(second.ChatMessages[0].Content.empty());

  EXPECT_EQ((*loaded)[2].UUID, "");
  EXPECT_TRUE((*loaded)[2].ChatMessages.empty());
}

TEST_F(ClaudeFileTest, EmptyExports) {
  for (const std::string bytes : {"[]", " null\n"}) {
    auto loaded = loadClaudeConversations(Write(bytes));
    ASSERT_TRUE(loaded) << bytes;
    EXPECT_TRUE(loaded->empty());
  }
}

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
    auto loaded = loadClaudeConversations(file);
    ASSERT_FALSE(loaded) << bytes;
    EXPECT_TRUE(loaded.error().message().starts_with("parsing " + file + ": "))
        << loaded.error().message();
    EXPECT_NE(loaded.error().cause(), nullptr);
  }

  const std::string missing = (dir_.path() / "missing.json").string();
  auto loaded = loadClaudeConversations(missing);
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
    auto out = prepareClaudeExport(file, "imports/claude", {}, c.limit, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Scanned, c.scanned) << c.limit;
    EXPECT_EQ(out->Skipped, c.skipped) << c.limit;
    Strings ids;
    for (const auto& p : out->Prepared) ids.push_back(p.ConversationID);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }

  // A fault past the limit still fails the whole file.
  const std::string bad = Write(R"([{"uuid": "a"}, {"uuid": "b", "name": 1}])");
  auto out = prepareClaudeExport(bad, "imports/claude", {}, 1, true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("parsing " + bad + ": ")) << out.error().message();
}

}  // namespace
}  // namespace ovl::claude
