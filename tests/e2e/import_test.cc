// `ovr import claude` run as a user runs it, against a fake memory service.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/export_text.h"
#include "support/fake_peer.h"
#include "support/run_ovr.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The message is pasted in without JSON escaping, so a message passed here must hold no quote,
// backslash or newline. Tests compare the result with the whole of stdout, which pins the
// two-space indent, the key order and the final newline too.
std::string ErrorJSON(const std::string& message) {
  return "{\n  \"error\": {\n    \"message\": \"" + message + "\"\n  },\n  \"success\": false\n}\n";
}

// The token counts as obtained at the moment of the call and lasts 3600 seconds, so by its own
// fields it stays valid for an hour. A fixed `obtained_at` would make the tests depend on the day
// they run.
std::string ValidToken() {
  return R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":3600,"obtained_at":)" +
         std::to_string(static_cast<int64_t>(time(nullptr))) + "}";
}

// One conversation: named "Chat <uuid>" with one human message, or without any text.
std::string Conversation(const std::string& uuid, bool with_text = true) {
  // The text is two blanks rather than missing, and name and sender are left out. NothingPrepared
  // relies on the program counting such a conversation as scanned and skipped.
  if (!with_text) return R"({"uuid":")" + uuid + R"(","chat_messages":[{"text":"  "}]})";
  // The text "Hello from <uuid>" is the marker by which other tests recognise a conversation in a
  // request body. It ends the message, so in the stored content a closing quote follows the uuid
  // directly; CountingService cuts the uuid out on that basis.
  return R"({"uuid":")" + uuid + R"(","name":"Chat )" + uuid +
         R"(","created_at":"2024-06-01T10:00:00Z","chat_messages":[{"text":"Hello from )" + uuid +
         R"(","sender":"human"}]})";
}

// Writes an export of conversations c1..cN into the environment and returns its name
// relative to the working directory.
std::string WriteExport(const OvrEnv& env, int count, bool with_text = true,
                        const std::string& name = "export.json") {
  // Builds a JSON array with commas only between elements: a count of 2 gives `[c1,c2]`, and 0
  // would give `[]`. The uuids start at c1, which the tests' expected ids and paths depend on.
  std::string json = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) json += ",";
    json += Conversation("c" + std::to_string(i), with_text);
  }
  json += "]";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any program run can read the file. A `name` with a folder in it needs that folder to exist
  // already.
  std::ofstream(env.dir() / name, std::ios::binary) << json;
  return name;
}

// The memory service: each store answers 201 with the next id of `ids`, or with 500 at
// request number `fail_at` (1-based; 0: never).
void ServeStores(FakePeer& peer, std::vector<std::string> ids, int fail_at = 0) {
  // The counter is shared because the handler outlives this function, and atomic because requests
  // may be answered on another thread. Each call makes a new counter, so calling ServeStores again
  // in the same test starts numbering at 1 and at the first id.
  auto n = std::make_shared<std::atomic<int>>(0);
  peer.OnHandler("POST", "/v1/memories", [n, ids, fail_at](const RecordedRequest&) {
    // Counting before comparing makes the first request number 1, so the default `fail_at` of 0
    // never matches. A refused request uses up its number: with `fail_at` 3, the third id is not
    // handed out.
    const int i = ++*n;
    if (i == fail_at) return ScriptedResponse(500, R"({"error":"internal","message":"boom"})");
    // Ids repeat once they run out: with z9, a1, m5, requests 1 to 3 get them in that order and
    // request 4 gets z9 again. `ids` must not be empty, since its size is the divisor.
    return ScriptedResponse(201, R"({"id":")" + ids[static_cast<size_t>(i - 1) % ids.size()] +
                                     R"(","content":"x","source":"ovl"})");
  });
}

// GoogleTest builds a new fixture for each test, so each one starts with its own environment and
// its own request log. SetUp writes no token: a test that expects to store something calls
// WriteToken itself, and NotLoggedIn relies on its absence.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the program at the fake's own url, which is known only once the peer exists; this is
    // what sends the program's requests to the peer.
    env_.WriteConfigFor(peer_.url());
    // What the service holds under the conversations path, asked before a first import
    // stores anything: nothing.
    peer_.On("GET", "/v1/memories/path/imports%2Fclaude%2Fconversations",
             ScriptedResponse(200, "[]"));
  }

  OvrEnv env_;
  FakePeer peer_;
};

// The order of the checks is pinned by giving several mistakes at once. A blank file with limit -1
// must complain about the file, and a missing file with limit -1 must complain about the limit, so
// the file is opened last.
TEST_F(ImportTest, ChecksFlagsBeforeOpeningTheFile) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"import", "claude"}, "--file is required"},
      {{"import", "claude", "--file", "   "}, "--file is required"},
      {{"import", "claude", "--file", " ", "--limit", "-1"}, "--file is required"},
      {{"import", "claude", "--file", "missing.json", "--limit", "-1"},
       "--limit must be zero or greater"},
      {{"import", "claude", "--file", "missing.json"},
       "reading missing.json: open missing.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = env_.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, ErrorJSON(c.message));
  }
  // One check after the loop covers all five runs, because the peer's log adds up over the whole
  // test.
  EXPECT_TRUE(peer_.Requests().empty());
}

// Covers a limit below the number of conversations, one above it, and 0, which means no limit:
// with five in the file, the limits 2, 10 and 0 scan 2, 5 and 5.
TEST_F(ImportTest, LimitChoosesTheFirstConversations) {
  const std::string file = WriteExport(env_, 5);
  const struct {
    std::string limit;
    int scanned;
  } cases[] = {{"2", 2}, {"10", 5}, {"0", 5}};
  for (const auto& c : cases) {
    auto r = env_.Run({"import", "claude", "--file", file, "--dry-run", "--limit", c.limit});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The comma and newline are part of the search text so that the number must end there;
    // otherwise an expected 2 would also match 20.
    EXPECT_NE(r.out.find("\"conversations_scanned\": " + std::to_string(c.scanned) + ",\n"),
              std::string::npos)
        << r.out;
    // The key appears once for each prepared conversation, so its count shows that the limit cuts
    // the preview as well as the scanned figure.
    EXPECT_EQ(testing::CountOf(r.out, "\"conversation_id\""), static_cast<size_t>(c.scanned))
        << c.limit;
    // Shows that the first conversations were taken and not the last: with limit 2, c3 must be
    // absent. The uuid is searched with its quotes so that only a whole JSON string matches.
    EXPECT_EQ(r.out.find("\"c" + std::to_string(c.scanned + 1) + "\""), std::string::npos)
        << c.limit;
  }
}

// Seven conversations are used because the human preview shows five and sums up the rest, while
// the JSON output lists them all. No token is written, so the test also shows that a dry run needs
// no login.
TEST_F(ImportTest, DryRunPreviewsEveryPreparedMemory) {
  // Extra positional arguments change nothing; the file name keeps its leading blank.
  const std::string file = WriteExport(env_, 7, true, " export.json");
  auto r = env_.Run({"import", "claude", "extra", "--file", file, "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(
      r.out.starts_with("{\n  \"success\": true,\n  \"file\": \" export.json\",\n"
                        "  \"conversations_scanned\": 7,\n  \"prepared_for_import\": 7,\n"
                        "  \"skipped\": 0,\n  \"dry_run\": true,\n  \"stored\": 0,\n"
                        "  \"prepared\": [\n"))
      << r.out;
  // The doubled backslash stands for a JSON escape in the output, not a real line break. The text
  // stops at "Chat c", so it matches each of the seven conversations whatever its number.
  EXPECT_EQ(testing::CountOf(r.out, "\"content\": \"Claude conversation import\\nTitle: Chat c"),
            7u);
  EXPECT_EQ(r.out.find("stored_ids"), std::string::npos);

  auto human = env_.Run({"import", "claude", "--file", file, "--dry-run", "--human"});
  ASSERT_EQ(human.exit_code, 0) << human.out;
  // Two blanks follow "File:" here: one is the separator and the other belongs to the file name,
  // which must not be trimmed.
  std::string want =
      "File:  export.json\nConversations scanned: 7\nPrepared for import: 7\nSkipped: 0\n"
      "Dry run only. No memories were stored.\n";
  // Only c1 to c5 are spelled out; the remaining 7 - 5 = 2 become the "...and 2 more" line. The
  // year in the paths comes from the conversation's `created_at`, and the title part is "Chat c1"
  // turned into "chat-c1".
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    want += "\n- Chat " + id + "\n  conversation: " + id +
            "\n  messages: 1\n  paths: imports/claude, "
            "imports/claude/conversations, imports/claude/year/2024, imports/claude/title/chat-" +
            id + "\n  tags: import, claude-export\n";
  }
  want += "\n...and 2 more\n";
  EXPECT_EQ(human.out, want);
  // An empty log rules out reads as well as stores: these dry runs did not even ask the service
  // what it already holds.
  EXPECT_TRUE(peer_.Requests().empty());
}

// The outputs are compared in full, so the test also pins what is left out when nothing is
// prepared: neither a "prepared" nor a "stored_ids" key appears, not even as an empty list.
TEST_F(ImportTest, NothingPrepared) {
  const std::string file = WriteExport(env_, 2, false);
  const std::string counts =
      "  \"conversations_scanned\": 2,\n  \"prepared_for_import\": 0,\n  \"skipped\": 2,\n";
  const struct {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{"--dry-run"},
       "{\n  \"success\": true,\n  \"file\": \"export.json\",\n" + counts +
           "  \"dry_run\": true,\n  \"stored\": 0\n}\n"},
      {{"--dry-run", "--human"},
       "File: export.json\nConversations scanned: 2\nPrepared for import: 0\nSkipped: 2\n"
       "Dry run only. No memories were stored.\n"},
      // A real import with nothing to store sends nothing, so it needs no token.
      {{},
       "{\n  \"success\": true,\n  \"file\": \"export.json\",\n" + counts +
           "  \"dry_run\": false,\n  \"stored\": 0\n}\n"},
      {{"--human"},
       "File: export.json\nConversations scanned: 2\nPrepared for import: 0\nSkipped: 2\nStored: "
       "0\n"},
  };
  for (const auto& c : cases) {
    // The case's flags go behind the common arguments. An empty flag list therefore gives a real
    // import with JSON output.
    std::vector<std::string> args = {"import", "claude", "--file", file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = env_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, c.want);
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

// The service hands out z9, a1, m5 on purpose: these are neither ascending nor descending, so a
// sorted "stored_ids" list can be told apart from one in order of arrival or its reverse.
TEST_F(ImportTest, StoresInFileOrderAndSortsTheIds) {
  env_.WriteToken(ValidToken());
  ServeStores(peer_, {"z9", "a1", "m5"});
  const std::string file = WriteExport(env_, 3);
  auto r = env_.Run({"import", "claude", "--file", file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");  // no progress line when stderr is not a terminal

  // The whole output is pinned, including key order and indent. The ids are sorted, but "prepared"
  // stays in file order, so the first id listed (a1) does not belong to the first conversation
  // listed (c1, stored as z9).
  std::string want =
      "{\n  \"success\": true,\n  \"file\": \"export.json\",\n  \"conversations_scanned\": 3,\n"
      "  \"prepared_for_import\": 3,\n  \"skipped\": 0,\n  \"dry_run\": false,\n  \"stored\": 3,\n"
      "  \"stored_ids\": [\n    \"a1\",\n    \"m5\",\n    \"z9\"\n  ],\n  \"prepared\": [\n";
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "c" + std::to_string(i);
    // The content is one JSON string with escaped newlines: a header with title, uuid, date and
    // message count, then the transcript with the speaker on a line of its own.
    want += "    {\n      \"conversation_id\": \"" + id + "\",\n      \"title\": \"Chat " + id +
            "\",\n      \"content\": \"Claude conversation import\\nTitle: Chat " + id +
            "\\nConversation UUID: " + id +
            "\\nCreated at: 2024-06-01T10:00:00Z\\nMessage count: 1\\n\\nTranscript:\\nHuman:\\n"
            "Hello from " +
            id +
            "\",\n      \"paths\": [\n        \"imports/claude\",\n"
            "        \"imports/claude/conversations\",\n        \"imports/claude/year/2024\",\n"
            "        \"imports/claude/title/chat-" +
            id +
            "\"\n      ],\n      \"tags\": [\n"
            "        \"import\",\n        \"claude-export\"\n      ],\n      \"message_count\": "
            "1\n    }" +
            (i < 3 ? ",\n" : "\n");
  }
  want += "  ]\n}\n";
  EXPECT_EQ(r.out, want);

  const auto requests = peer_.Requests("POST", "/v1/memories");
  ASSERT_EQ(requests.size(), 3u);
  // Request i must carry conversation i + 1, which proves the sending order. The closing quote in
  // the search text makes the uuid end there, so c1 could not match c10.
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& body = requests[i].body;
    EXPECT_NE(body.find("Hello from c" + std::to_string(i + 1) + "\""), std::string::npos) << body;
    EXPECT_NE(
        body.find(
            R"("tags":["import","claude-export"],"source":"ovl","provenance":"claude-export")"),
        std::string::npos)
        << body;
    // Without the flag the field is left out of the request altogether rather than sent with a
    // default. ProvenanceImportanceAndTagsFlags covers the other side, where an explicit 0 is
    // sent.
    EXPECT_EQ(body.find("importance"), std::string::npos) << body;
  }

  // The first run has recorded c1 to c3, so without `--force` this one would report them as
  // already imported and store nothing. The new ServeStores call restarts the ids at z9.
  ServeStores(peer_, {"z9", "a1", "m5"});
  auto human = env_.Run({"import", "claude", "--file", file, "--human", "--force"});
  EXPECT_EQ(human.out,
            "File: export.json\nConversations scanned: 3\nPrepared for import: 3\nSkipped: 0\n"
            "Stored: 3\nStored memory IDs: a1, m5, z9\n");
}

// Stores 1 and 2 succeed and the third gets a 500. Exactly three requests means that the 500 was
// neither retried nor skipped over, unlike the 429 and 503 with Retry-After in
// RetriesARefusedStoreAfterRetryAfter.
TEST_F(ImportTest, StopsAtTheFirstFailedStore) {
  env_.WriteToken(ValidToken());
  ServeStores(peer_, {"m1", "m2", "m3", "m4", "m5"}, 3);
  const std::string file = WriteExport(env_, 5);
  auto r = env_.Run({"import", "claude", "--file", file});
  EXPECT_EQ(r.exit_code, 1);
  // The message is put together from the conversation's uuid, the status text of the 500 and the
  // "message" field of the response body.
  EXPECT_EQ(r.out, ErrorJSON("storing conversation c3: Internal Server Error: boom"));
  const auto requests = peer_.Requests("POST", "/v1/memories");
  // This is an ASSERT because the next check indexes `requests[2]`, which would be out of bounds
  // with fewer entries.
  ASSERT_EQ(requests.size(), 3u);  // two stored, the third refused, the rest never sent
  EXPECT_NE(requests[2].body.find("Hello from c3"), std::string::npos);
}

// The missing token is noticed before anything is sent: the log stays empty, without even the
// question about existing memories. The error still names c1, the first conversation to be stored.
TEST_F(ImportTest, NotLoggedIn) {
  const std::string file = WriteExport(env_, 2);
  auto r = env_.Run({"import", "claude", "--file", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, ErrorJSON("storing conversation c1: not logged in"));
  EXPECT_TRUE(peer_.Requests().empty());
}

// When the service cannot say what it already holds, nothing is stored: the error says why
// and how to import without asking.
TEST_F(ImportTest, AFailedCheckStoresNothing) {
  env_.WriteToken(ValidToken());
  ServeStores(peer_, {"m1"});
  // Answers the same path that SetUp scripted with an empty list; the test relies on this later
  // registration being the one that counts.
  peer_.OnHandler("GET", "/v1/memories/path/imports%2Fclaude%2Fconversations",
                  [](const RecordedRequest&) {
                    return ScriptedResponse(503, R"({"error":"busy","message":"too large"})");
                  });
  const std::string file = WriteExport(env_, 2);
  auto r = env_.Run({"import", "claude", "--file", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, ErrorJSON("checking the memories already under "
                             "imports/claude/conversations: Service Unavailable: too large"));
  // Only the start of stderr is compared, since the error itself may follow the hint. Stdout
  // carries the JSON error alone, so scripts can parse it.
  EXPECT_TRUE(
      r.err.starts_with("Nothing was stored; --no-check imports without asking the "
                        "service what it already holds.\n"))
      << r.err;
  EXPECT_TRUE(peer_.Requests("POST", "/v1/memories").empty());

  // The service still answers the check with 503 here, so success shows that `--no-check` skips
  // the question instead of ignoring its answer.
  auto unchecked = env_.Run({"import", "claude", "--file", file, "--no-check"});
  EXPECT_EQ(unchecked.exit_code, 0) << unchecked.out;
  EXPECT_EQ(peer_.Requests("POST", "/v1/memories").size(), 2u);
  // The log covers both runs, so a single GET means two things: the first run did not repeat its
  // failed check, and the second did not ask at all.
  EXPECT_EQ(peer_.Requests("GET", "/v1/memories/path/imports%2Fclaude%2Fconversations").size(), 1u);
}

// The values are chosen at the edges. An empty provenance and an importance of 0 are given
// explicitly and must reach the service, not be taken for "flag not set".
TEST_F(ImportTest, ProvenanceImportanceAndTagsFlags) {
  env_.WriteToken(ValidToken());
  ServeStores(peer_, {"m1"});
  // The check asks for the `--path` value plus "/conversations", with the slashes encoded as %2F.
  // SetUp scripts only the default path, so this one needs an answer of its own.
  peer_.On("GET", "/v1/memories/path/notes%2Fai%2Fconversations", ScriptedResponse(200, "[]"));
  const std::string file = WriteExport(env_, 1);
  auto r = env_.Run({"import", "claude", "--file", file, "--provenance", "", "--importance", "0",
                     "--tags", " work ,import,,x", "--path", "\\notes/ai/"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto requests = peer_.Requests("POST", "/v1/memories");
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  // The argument is `\notes/ai/` once C++ has read the escape. The leading backslash and the
  // trailing slash are dropped, and the cleaned "notes/ai" becomes the root of all four paths.
  EXPECT_NE(
      body.find(
          R"("paths":["notes/ai","notes/ai/conversations","notes/ai/year/2024","notes/ai/title/chat-c1"])"),
      std::string::npos)
      << body;
  // From " work ,import,,x" the program trims "work", drops "import" because it is already a fixed
  // tag, drops the empty item and keeps "x". User tags come after the two fixed ones. The closing
  // brace pins importance as the last field.
  EXPECT_NE(
      body.find(
          R"("tags":["import","claude-export","work","x"],"source":"ovl","provenance":"","importance":0})"),
      std::string::npos)
      << body;
}

// A memory service that hands out ids "id1", "id2", ... and counts the successful stores of
// each conversation (by its "Hello from <uuid>" line). A store of conversation `fail_uuid`
// fails with 500 the first time.
class CountingService {
 public:
  explicit CountingService(FakePeer& peer, std::string fail_uuid = "",
                           std::chrono::milliseconds delay = {})
      : state_(std::make_shared<State>()) {
    // Set before the handler is registered, so no request can see the state half prepared.
    state_->fail_uuid = std::move(fail_uuid);
    // The handler captures the shared state and not `this`. The peer can outlive the service
    // object, as it does in the loop of AFailedImportContinuesWhereItStopped, and a late request
    // must still find its state.
    peer.OnHandler("POST", "/v1/memories", [state = state_, delay](const RecordedRequest& req) {
      // The delay comes before the lock is taken, so parallel stores wait side by side. Sleeping
      // under the lock would turn them into a queue.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // With `--jobs` above 1, stores may arrive at the same time; the lock keeps the count, the
      // one-time failure and the next id consistent.
      std::lock_guard lock(state->mutex);
      const size_t at = req.body.find("Hello from ");
      // 11 is the length of "Hello from ", so the uuid runs from there to the next quote: `Hello
      // from c5"` gives c5. That is the bare uuid only while the greeting is the last text of the
      // content. A body without the greeting is counted under the empty key.
      const std::string uuid =
          at == std::string::npos ? "" : req.body.substr(at + 11, req.body.find('"', at) - at - 11);
      if (!state->fail_uuid.empty() && uuid == state->fail_uuid) {
        // Clearing the uuid makes the failure happen once, so a second run can store the
        // conversation. The refused store returns before the count and the id are touched, so ids
        // stay without gaps.
        state->fail_uuid.clear();
        return ScriptedResponse(500, R"({"error":"internal","message":"boom"})");
      }
      ++state->stored[uuid];
      const std::string id = "id" + std::to_string(++state->next);
      return ScriptedResponse(201, R"({"id":")" + id + R"(","content":"x","source":"ovl"})");
    });
  }

  // Returns a copy made under the lock, so the caller can examine it while the handler goes on
  // counting.
  std::map<std::string, int> stored() const {
    std::lock_guard lock(state_->mutex);
    return state_->stored;
  }

 private:
  // Kept apart from the class so that the handler and the service object can own it together; the
  // mutex guards the other three fields once the handler is registered.
  struct State {
    std::mutex mutex;
    std::string fail_uuid;
    std::map<std::string, int> stored;
    int next = 0;
  };
  std::shared_ptr<State> state_;
};

// Every one of c1..cN stored exactly once.
void ExpectEachStoredOnce(const std::map<std::string, int>& stored, int count) {
  // The size check catches keys that the loop below would not look at, such as the empty key for a
  // body without the greeting.
  EXPECT_EQ(stored.size(), static_cast<size_t>(count));
  // `count` is asked first because `at` throws for a missing key; a conversation that was never
  // stored then shows up as 0 instead of ending the test with an exception.
  for (int i = 1; i <= count; ++i)
    EXPECT_EQ(stored.count("c" + std::to_string(i)) ? stored.at("c" + std::to_string(i)) : 0, 1)
        << "c" << i;
}

// The fake's list of existing memories stays "[]" throughout, although three were stored. That the
// later runs report "Already imported: 3" must therefore come from what the program recorded
// itself.
TEST_F(ImportTest, RunningAgainStoresNothingTwice) {
  env_.WriteToken(ValidToken());
  CountingService service(peer_);
  const std::string file = WriteExport(env_, 3);
  auto first = env_.Run({"import", "claude", "--file", file, "--human"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find("Already imported"), std::string::npos) << first.out;

  auto again = env_.Run({"import", "claude", "--file", file, "--human"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out,
            "File: export.json\nConversations scanned: 3\nPrepared for import: 3\nSkipped: 0\n"
            "Already imported: 3\nStored: 0\n");
  // Runs the same repeat with JSON output, where the count has a key of its own between "stored"
  // and "prepared". The conversations are still listed as prepared although none is sent.
  auto json = env_.Run({"import", "claude", "--file", file});
  EXPECT_NE(json.out.find("\"stored\": 0,\n  \"already_imported\": 3,\n  \"prepared\": ["),
            std::string::npos)
      << json.out;
  auto dry = env_.Run({"import", "claude", "--file", file, "--dry-run"});
  EXPECT_NE(dry.out.find("\"stored\": 0,\n  \"already_imported\": 3,\n"), std::string::npos)
      << dry.out;
  // Must stand before the forced run, which raises each count to 2.
  ExpectEachStoredOnce(service.stored(), 3);

  // --force stores everything again.
  auto forced = env_.Run({"import", "claude", "--file", file, "--force", "--human"});
  ASSERT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_NE(forced.out.find("\nStored: 3\n"), std::string::npos) << forced.out;
  EXPECT_EQ(service.stored().at("c2"), 2);
}

// The second export holds one conversation of each kind: c1 is unchanged, c2 has a further message
// and c3 is new. The expected counts follow: 1 already imported, 1 replaced, and 2 stored (c2 and
// c3).
TEST_F(ImportTest, AChangedConversationReplacesItsMemory) {
  env_.WriteToken(ValidToken());
  CountingService service(peer_);
  const std::string file = WriteExport(env_, 2);
  // Has to store in file order, so that c2 becomes id2; the DELETE scripted below is for exactly
  // that id.
  ASSERT_EQ(env_.Run({"import", "claude", "--file", file}).exit_code, 0);  // id1, id2

  // c2 was continued; c3 is new.
  std::ofstream(env_.dir() / "newer.json", std::ios::binary)
      << "[" << Conversation("c1") << ","
      << R"({"uuid":"c2","name":"Chat c2","chat_messages":[{"text":"Hello from c2","sender":"human"},{"text":"more","sender":"assistant"}]},)"
      << Conversation("c3") << "]";
  // Scripted before the dry run, so a wrongly sent DELETE would be answered and recorded, and the
  // check after the dry run would find it.
  peer_.On("DELETE", "/v1/memories/id2", ScriptedResponse(200, R"({"success":true})"));
  auto dry = env_.Run({"import", "claude", "--file", "newer.json", "--dry-run", "--human"});
  EXPECT_NE(dry.out.find("Skipped: 0\nAlready imported: 1\nReplaced: 1\nDry run only."),
            std::string::npos)
      << dry.out;
  EXPECT_TRUE(peer_.Requests("DELETE", "/v1/memories/id2").empty());

  auto r = env_.Run({"import", "claude", "--file", "newer.json", "--human"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "File: newer.json\nConversations scanned: 3\nPrepared for import: 3\nSkipped: 0\n"
            "Already imported: 1\nReplaced: 1\nStored: 2\nStored memory IDs: id3, id4\n");
  // The old memory goes only after its successor is stored.
  const auto requests = peer_.Requests();
  // The word "more" comes from c2's added message and marks the request that stores its new form.
  // Comparing positions in the full log proves the order; without any DELETE, `removal` stays 0
  // and the check fails.
  size_t new_c2 = 0, removal = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].method == "POST" && requests[i].body.find("more") != std::string::npos)
      new_c2 = i;
    if (requests[i].method == "DELETE") removal = i;
  }
  EXPECT_GT(removal, new_c2);
  EXPECT_EQ(peer_.Requests("DELETE", "/v1/memories/id2").size(), 1u);
  // The record now describes c2 in its new form, so a third run finds all three unchanged. Had the
  // old form stayed on record, c2 would be replaced again on each run.
  auto third = env_.Run({"import", "claude", "--file", "newer.json"});
  EXPECT_NE(third.out.find("\"stored\": 0,\n  \"already_imported\": 3,\n"), std::string::npos)
      << third.out;
}

// Runs the same failure with one job and with four. The promise is the same for both: whatever was
// stored before the stop is recorded, and a second run sends only the rest.
TEST_F(ImportTest, AFailedImportContinuesWhereItStopped) {
  env_.WriteToken(ValidToken());
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE("--jobs " + jobs);
    // Each round gets an environment of its own. With a shared one, the second round would find
    // all nine conversations already recorded by the first and never reach the failure.
    OvrEnv env;
    env.WriteConfigFor(peer_.url());
    env.WriteToken(ValidToken());
    CountingService service(peer_, "c5");
    const std::string file = WriteExport(env, 9);
    auto r = env.Run({"import", "claude", "--file", file, "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, ErrorJSON("storing conversation c5: Internal Server Error: boom"));
    // The search text begins after the number because with four jobs the count of finished stores
    // at the failure depends on timing.
    EXPECT_NE(r.err.find(" of 9 memories stored and recorded; run the same command again to "
                         "continue.\n"),
              std::string::npos)
        << r.err;
    // One job stores strictly in order, so c1 to c4 are finished when c5 fails and the number is
    // exactly 4.
    if (jobs == "1") {
      EXPECT_TRUE(
          r.err.starts_with("4 of 9 memories stored and recorded; run the same command "
                            "again to continue.\nError: storing conversation c5"))
          << r.err;
    }

    auto again = env.Run({"import", "claude", "--file", file, "--jobs", jobs, "--human"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Already imported: "), std::string::npos) << again.out;
    // The decisive check for four jobs: a store still under way when c5 failed must have been
    // recorded as well, or the second run would send it again and raise its count to 2.
    ExpectEachStoredOnce(service.stored(), 9);
  }
}

// Requests 1 and 2 are refused, with waits of 1 and 0 seconds, and requests 3 and 4 succeed. Two
// conversations plus two refusals make the four POSTs, and the stored ids are m3 and m4.
TEST_F(ImportTest, RetriesARefusedStoreAfterRetryAfter) {
  env_.WriteToken(ValidToken());
  auto n = std::make_shared<std::atomic<int>>(0);
  peer_.OnHandler("POST", "/v1/memories", [n](const RecordedRequest&) {
    const int i = ++*n;
    if (i == 1) return ScriptedResponse(429, R"({"message":"slow down"})", {{"Retry-After", "1"}});
    if (i == 2) return ScriptedResponse(503, R"({"message":"busy"})", {{"Retry-After", "0"}});
    return ScriptedResponse(201, R"({"id":"m)" + std::to_string(i) + R"(","content":"x"})");
  });
  const std::string file = WriteExport(env_, 2);
  const auto started = std::chrono::steady_clock::now();
  auto r = env_.Run({"import", "claude", "--file", file, "--human"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only a lower bound is checked, as a slow machine may take longer. The steady clock is used
  // because a change of the system time would distort the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_NE(r.out.find("Stored: 2\nStored memory IDs: m3, m4\n"), std::string::npos) << r.out;
  EXPECT_EQ(peer_.Requests("POST", "/v1/memories").size(), 4u);
}

// The handler itself sends SIGINT during the second store, so the stop falls at a known point
// instead of depending on a timer.
TEST_F(ImportTest, AnInterruptedImportSaysHowToContinue) {
  env_.WriteToken(ValidToken());
  const std::string file = WriteExport(env_, 6);
  // These three are shared between the test and the handler, which may run on different threads,
  // hence the atomics. The pid starts at 0, meaning "not known yet".
  auto pid = std::make_shared<std::atomic<pid_t>>(0);
  auto n = std::make_shared<std::atomic<int>>(0);
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // The second store is answered only once the program has taken the stop signal: the store
  // is in flight when the stop comes.
  peer_.OnHandler("POST", "/v1/memories", [pid, n, taken](const RecordedRequest&) {
    const int i = ++*n;
    // The store can arrive before the test has put the pid in place, so the handler waits for a
    // positive value. This matters because `kill` with pid 0 would signal the whole process group,
    // the test included.
    if (i == 2) {
      while (pid->load() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::kill(pid->load(), SIGINT);
      taken->store(testing::WaitUntilSignalTaken(pid->load(), SIGINT, std::chrono::seconds(10)));
    }
    return ScriptedResponse(201, R"({"id":"m)" + std::to_string(i) + R"(","content":"x"})");
  });
  // Start is used instead of Run because the pid is needed while the program is still working;
  // Wait then collects the output and the exit code.
  auto process = env_.Start({"import", "claude", "--file", file});
  pid->store(process->pid());
  auto r = process->Wait();
  EXPECT_TRUE(taken->load()) << "the program did not take SIGINT within 10 s";
  EXPECT_EQ(r.exit_code, 1);
  // The count is 2, not 1: the store under way when the signal came is seen through to its answer
  // and recorded. The third is never begun, as the request count below confirms.
  EXPECT_EQ(r.out, ErrorJSON("import interrupted: 2 of 6 memories stored and recorded; run the "
                             "same command again to continue"));
  EXPECT_EQ(peer_.Requests("POST", "/v1/memories").size(), 2u);

  // Four ids for the four conversations left, c3 to c6. The log goes on from the first run, so the
  // total becomes 2 + 4 = 6.
  ServeStores(peer_, {"m3", "m4", "m5", "m6"});
  auto again = env_.Run({"import", "claude", "--file", file, "--human"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Already imported: 2\nStored: 4\n"), std::string::npos) << again.out;
  EXPECT_EQ(peer_.Requests("POST", "/v1/memories").size(), 6u);
}

// Writes an archive `name` holding `entries` (name, bytes) in the environment.
void WriteZip(const OvrEnv& env, const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  // The ASSERT macros in this helper end only the helper, not the calling test; they still mark
  // the test as failed.
  int code = 0;
  // ZIP_TRUNCATE discards the contents of an existing archive of that name, so the result holds
  // `entries` and nothing else.
  zip_t* zip = zip_open((env.dir() / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  for (const auto& [entry, bytes] : entries) {
    // The final 0 tells libzip not to free the buffer. It keeps pointing at the bytes inside
    // `entries`, so these must stay unchanged until `zip_close` has written the archive.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(zip, entry.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(zip), 0);  // reads the buffers, which are still alive here
}

std::string ReadAll(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, which archives need. A file that cannot be opened
  // gives an empty string and no error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Covers three forms of the same export: one archive, an unpacked folder, and a folder of numbered
// archives. Each also holds a users.json whose objects have uuids too, and the expected counts
// show that these are not taken for conversations.
TEST_F(ImportTest, ReadsTheExportAsDownloaded) {
  WriteExport(env_, 2, true, "conversations.json");
  const std::string two = ReadAll(env_.dir() / "conversations.json");
  WriteExport(env_, 3, true, "three.json");
  const std::string three = ReadAll(env_.dir() / "three.json");
  const std::string others = "[{\"uuid\":\"u\",\"full_name\":\"A\"}]";
  WriteZip(env_, "data-2026.zip",
           {{"users.json", others}, {"conversations.json", two}, {"projects.json", "[]"}});
  // A split export: numbered conversations archives, one of them holding another archive.
  std::filesystem::create_directories(env_.dir() / "split");
  WriteZip(env_, "split/conversations-000.zip", {{"conversations.json", two}});
  // Written outside the "split" folder and then packed into the second archive, so its three
  // conversations can be reached only by opening an archive within an archive.
  WriteZip(env_, "inner.zip", {{"conversations.json", three}});
  WriteZip(env_, "split/conversations-001.zip",
           {{"part/inner.zip", ReadAll(env_.dir() / "inner.zip")}});
  std::ofstream(env_.dir() / "split" / "users.json") << others;
  std::filesystem::create_directories(env_.dir() / "unpacked");
  std::filesystem::copy_file(env_.dir() / "conversations.json",
                             env_.dir() / "unpacked" / "conversations.json");
  std::ofstream(env_.dir() / "unpacked" / "users.json") << others;

  // "split" expects 2 + 3 = 5: c1 and c2 occur in both archives, and scanning counts them each
  // time instead of merging them.
  const struct {
    std::string file;
    int scanned;
  } cases[] = {{"data-2026.zip", 2}, {"unpacked", 2}, {"split", 5}};
  for (const auto& c : cases) {
    auto r = env_.Run({"import", "claude", "--file", c.file, "--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << c.file << r.out;
    EXPECT_NE(r.out.find("\"file\": \"" + c.file +
                         "\",\n  \"conversations_scanned\": " + std::to_string(c.scanned) + ","),
              std::string::npos)
        << r.out;
  }
  // Name order across the parts: c1, c2 of the first archive, then c1..c3 of the second.
  auto split = env_.Run({"import", "claude", "--file", "split", "--dry-run", "--limit", "3"});
  EXPECT_NE(split.out.find("\"conversation_id\": \"c2\""), std::string::npos);
  // With a limit of 3, the right order yields c1, c2, c1, so c1 appears twice. If the second
  // archive were read first, the three would be c1, c2, c3 and c1 would appear once.
  EXPECT_EQ(testing::CountOf(split.out, "\"conversation_id\": \"c1\""), 2u) << split.out;
}

// An export archive is stored and journaled as its conversations.json would be: running it
// again stores nothing, and neither does the same export given unpacked.
TEST_F(ImportTest, AnArchiveImportIsJournaled) {
  env_.WriteToken(ValidToken());
  CountingService service(peer_);
  WriteExport(env_, 3, true, "conversations.json");
  // Packs the very bytes of the conversations.json on disk, so the later run on the plain file
  // sees identical conversations.
  WriteZip(
      env_, "data-2026.zip",
      {{"users.json", "[]"}, {"conversations.json", ReadAll(env_.dir() / "conversations.json")}});
  auto first = env_.Run({"import", "claude", "--file", "data-2026.zip", "--human"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out,
            "File: data-2026.zip\nConversations scanned: 3\nPrepared for import: 3\nSkipped: 0\n"
            "Stored: 3\nStored memory IDs: id1, id2, id3\n");
  // The second round names a different file from the one first imported. It must still find all
  // three on record, so the record cannot hang on the name or form of the export.
  for (const std::string file : {"data-2026.zip", "conversations.json"}) {
    auto again = env_.Run({"import", "claude", "--file", file, "--human"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "File: " + file +
                             "\nConversations scanned: 3\nPrepared for import: 3\nSkipped: 0\n"
                             "Already imported: 3\nStored: 0\n");
  }
  ExpectEachStoredOnce(service.stored(), 3);
}

// Each wrong choice gets its own advice: two other files of the export, the manifest of a split
// export, an archive without conversations and an empty folder.
TEST_F(ImportTest, SaysWhichFileToGive) {
  std::ofstream(env_.dir() / "users.json") << "[{\"uuid\":\"u\"}]";
  std::ofstream(env_.dir() / "projects.json") << "[]";
  std::ofstream(env_.dir() / "manifest-1234-2026-05-01.json") << "{\"parts\":[]}";
  // One entry lies in a folder within the archive, which shows that the "found" list in the
  // message gives entry names with their path.
  WriteZip(env_, "projects-000.zip", {{"projects/p1.json", "{}"}, {"users.json", "[]"}});
  std::filesystem::create_directories(env_.dir() / "empty");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"users.json",
       "reading users.json: this is users.json of the export, which holds no conversations; give "
       "conversations.json (or the export .zip or the folder it was unpacked into)"},
      {"projects.json",
       "reading projects.json: this is projects.json of the export, which holds no "
       "conversations; give conversations.json (or the export .zip or the folder it was unpacked "
       "into)"},
      {"manifest-1234-2026-05-01.json",
       "reading manifest-1234-2026-05-01.json: this is the download manifest of a split export; "
       "download the archives it lists first, then give their folder (or each conversations "
       "archive)"},
      {"projects-000.zip",
       "reading projects-000.zip: the archive holds no conversations.json (found: "
       "projects/p1.json, users.json); give the export archive that holds conversations.json, or "
       "the conversations archive of a split export"},
      {"empty",
       "reading empty: no conversations.json or conversations archive in this folder (found: "
       "nothing else); give the folder the export was unpacked into, its conversations.json or "
       "the export .zip"},
  };
  for (const auto& c : cases) {
    auto r = env_.Run({"import", "claude", "--file", c.file, "--dry-run"});
    EXPECT_EQ(r.exit_code, 1);
    // The whole output is compared, so the messages are pinned word for word, including the list
    // of what was found and "nothing else" for the empty folder.
    EXPECT_EQ(r.out, ErrorJSON(c.message));
  }
}

}  // namespace
}  // namespace ovl
