// The MCP server's dispatcher fed lines, its answers compared line by line; tool calls go to
// a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "support/fake_peer.h"
#include "support/temp_env.h"
#include "token/token.h"

namespace ovl::mcp {
namespace {

using testing::FakePeer;
using testing::ScriptedResponse;
using testing::TempDir;

// Drives a Session in process: a test passes JSON-RPC lines to Receive, and the sink given by
// Start gathers the answers in lines_ under mutex_. Tool calls go through PeerService to an HTTP
// client aimed at peer_, so a test scripts the peer's responses before it makes the call and can
// then check the recorded requests. Feed and One wait for running calls to end before they take
// the answers; the held-call tests talk to the session directly to look at it while a call is
// still open. Expected answers are mostly compared as exact text, so member order and escaping are
// part of what is checked.
constexpr int64_t kNow = 1'700'000'000;

// A service whose client talks to the peer, holding a token unless `logged_in` is false.
class PeerService final : public Service {
 public:
  // The config is completed before the client is built from it. Both the resource and the auth
  // address point at the peer, so a request to either ends up there and not on the network.
  PeerService(const std::string& url, const std::filesystem::path& dir, bool logged_in) {
    config_ = config::DefaultConfig();
    config_.resource_url = config_.auth_url = url;
    config_.token_file = (dir / "token.json").string();
    // The token is stored with kNow and a lifetime of 3600, and the manager's clock stands still
    // at kNow, so it does not age however long a test runs.
    if (logged_in) tokens_.Set({"acc1", "ref1", "Bearer", 3600, kNow});
    client_ = std::make_unique<api::Client>(config_, tokens_);
  }
  // Hands out a plain pointer; the service keeps ownership, so the pointer is good only while the
  // service lives.
  Result<api::Client*> Prepare() override { return client_.get(); }

 private:
  config::Config config_;
  // Declared after config_ because its initializer uses config_, and members are initialized in
  // the order of their declaration.
  token::Manager tokens_{config_, [] { return kNow; }};
  std::unique_ptr<api::Client> client_;
};

class McpTest : public ::testing::Test {
 protected:
  // Makes the session with its own service and token state. Tests that need other options or no
  // login must call this before Feed or One, which otherwise start a default session.
  void Start(Options options = {}, bool logged_in = true) {
    session_ = std::make_unique<Session>(
        options, std::make_unique<PeerService>(peer_.url(), dir_.path(), logged_in),
        [this](std::string_view line) {
          // The lock is needed because a tool call runs beside the thread that calls Receive, so
          // an answer may arrive while the test is reading lines_.
          std::lock_guard hold(mutex_);
          lines_.emplace_back(line);
          return true;
        });
  }
  // The answers to `in`, fed one line each, once every call has ended.
  std::vector<std::string> Feed(const std::vector<std::string>& in) {
    // An existing session is kept, so several calls to Feed in one test share what the session
    // learned earlier, such as the client's name from initialize.
    if (!session_) Start();
    for (const std::string& line : in) session_->Receive(line);
    // Receive can return before a tool call has ended; without this wait the call's answer could
    // be missing from what Take returns.
    session_->WaitIdle();
    return Take();
  }
  // For a line that must have exactly one answer. A wrong count is reported with the input line,
  // and an empty string is returned when nothing came, so the caller's own checks can still run.
  std::string One(const std::string& line) {
    auto out = Feed({line});
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? std::string() : out[0];
  }
  std::vector<std::string> Take() {
    std::lock_guard hold(mutex_);
    // Leaves lines_ empty, so the next Take returns only answers that came after this one.
    return std::exchange(lines_, {});
  }
  // Builds a tools/call request. `arguments` is pasted in as raw JSON and `tool` is not escaped,
  // which lets a test send arguments of the wrong type.
  static std::string Call(int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
           "}}";
  }
  // The structured content (or the error text) of a tool result line, which its text must
  // repeat exactly.
  static std::string Structured(const std::string& line) {
    // Problems come back as text with a telling prefix rather than as a failed assertion, so the
    // caller's comparison fails and prints what was wrong.
    auto doc = json::ParseWhole(line);
    if (!doc) return "unparsable: " + line;
    auto result = doc->root().Find("result");
    if (!result) return "no result: " + line;
    if (auto s = result->Find("structuredContent")) {
      std::string structured = json::ToString(*s);
      json::Cursor items(*result->Find("content"));
      std::string_view key;
      json::Value item;
      // Next has to succeed before item is read. The text is compared after its JSON escapes are
      // decoded, and only the first content item is looked at.
      if (!items.Next(key, item) || item.Find("text")->AsString() != structured)
        return "text differs: " + line;
      return structured;
    }
    // A failed tool call carries no structuredContent, so its whole result is returned behind
    // "error: ".
    return "error: " + json::ToString(*result);
  }

  TempDir dir_;
  FakePeer peer_;
  std::unique_ptr<Session> session_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One memory as the peer would send it. The content is plain 'x' characters, which need no
// escaping, so content_bytes is also its length in the JSON. Tests expect this exact text back
// inside results, so members must come through unchanged and in this order.
std::string MemoryJSON(int i, size_t content_bytes = 10) {
  return R"({"id":"m)" + std::to_string(i) + R"(","content":")" + std::string(content_bytes, 'x') +
         R"(","source":"ovl","provenance":null,"created_at":"2026-01-01","importance":1,)"
         R"("paths":["p"],"tags":[]})";
}

// An array with ids counted from 0: MemoryList(3, 5) holds m0, m1 and m2 with contents of five
// characters.
std::string MemoryList(int count, size_t content_bytes) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + MemoryJSON(i, content_bytes);
  return out + "]";
}

TEST_F(McpTest, InitializeNegotiatesTheVersion) {
  // `asked` is raw JSON, quotes included, so that the last case can ask for the number 7 instead
  // of a text.
  struct Case {
    std::string asked;
    std::string answered;
  };
  // The first two versions are echoed. An unknown one, a value that is not a text, and 2026-07-28,
  // which is served through _meta and not through initialize, all get 2025-11-25.
  const Case cases[] = {{R"("2025-06-18")", "2025-06-18"},
                        {R"("2025-11-25")", "2025-11-25"},
                        {R"("1999-01-01")", "2025-11-25"},
                        {R"("2026-07-28")", "2025-11-25"},
                        {"7", "2025-11-25"}};
  for (const Case& c : cases) {
    const std::string line = One(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                 R"("protocolVersion":)" +
                                 c.asked + R"(,"capabilities":{},"clientInfo":{"name":"t"}}})");
    EXPECT_NE(line.find(R"("protocolVersion":")" + c.answered + "\""), std::string::npos)
        << c.asked << "\n"
        << line;
    EXPECT_NE(line.find(R"("capabilities":{"tools":{"listChanged":false}})"), std::string::npos);
    EXPECT_NE(line.find(R"("serverInfo":{"name":"ovr","version":")"), std::string::npos);
    // resultType belongs to the answers of the stateless era and must not show up here.
    EXPECT_EQ(line.find("resultType"), std::string::npos);
  }
}

TEST_F(McpTest, SessionEraAnswersPingAndListsWithoutStatelessMembers) {
  auto out = Feed({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                   R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"});
  // Four lines give three answers, as the notification gets none; out[1] is therefore the ping and
  // out[2] the tool list.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(out[2].find("ttlMs"), std::string::npos);
}

TEST_F(McpTest, StatelessEra) {
  // A bare member without outer braces, so it can be put in front of other params. No initialize
  // is sent in this test: the version named in a request's own _meta is what selects the stateless
  // form of its answer.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientInfo":{"name":"agent","version":"1"}})";
  const std::string discover =
      One(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}");
  EXPECT_NE(
      discover.find(
          R"("result":{"resultType":"complete","supportedVersions":["2025-06-18","2025-11-25","2026-07-28"],"capabilities":{"tools":{"listChanged":false}},"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ovr","version":")"),
      std::string::npos)
      << discover;
  EXPECT_NE(discover.find(R"("ttlMs":3600000,"cacheScope":"private"})"), std::string::npos);

  const std::string list =
      One(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}");
  // The start and the end of the line are checked apart, leaving the tools between them to the
  // test of their order and schemas.
  EXPECT_TRUE(
      list.starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","tools":[)"))
      << list;
  EXPECT_TRUE(list.ends_with(R"(],"ttlMs":3600000,"cacheScope":"private"}})")) << list;

  // A stored memory is given the client's name from the request's _meta.
  peer_.On("POST", "/v1/memories", ScriptedResponse(201, MemoryJSON(1)));
  // This request has _meta beside name and arguments. The client name "agent" in it becomes the
  // provenance "mcp:agent" in the body the peer receives.
  const std::string stored =
      One(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{)" + meta +
          R"(,"name":"store_memory","arguments":{"content":"c","paths":["p"]}}})");
  EXPECT_TRUE(stored.starts_with(
      R"({"jsonrpc":"2.0","id":3,"result":{"resultType":"complete","content":[)"))
      << stored;
  // Must stop the test when it fails, since the next check reads element 0.
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Requests()[0].body,
            R"({"content":"c","paths":["p"],"source":"ovl","provenance":"mcp:agent"})");

  // A version this server does not serve.
  EXPECT_EQ(
      One(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})"),
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2025-06-18","2025-11-25","2026-07-28"],"requested":"2099-01-01"}}})");
}

TEST_F(McpTest, ToolsInFixedOrderWithSchemas) {
  // Sent without initialize and without _meta; the list is answered all the same.
  const std::string line = One(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  auto doc = json::ParseWhole(line);
  ASSERT_TRUE(doc) << line;
  const auto tools = doc->root().Find("result")->Find("tools");
  ASSERT_TRUE(tools && tools->IsArray());
  // The order is part of the contract: the names are gathered as they come and compared as one
  // vector, so a missing, extra or moved tool fails. A new tool has to be added here at its place.
  const std::vector<std::string> want = {"list_tree",     "search_memories", "fetch_memories",
                                         "fetch_subtree", "store_memory",    "link_memory",
                                         "remove_memory"};
  std::vector<std::string> names;
  json::Cursor items(*tools);
  std::string_view key;
  json::Value tool;
  while (items.Next(key, tool)) {
    const std::string name(tool.Find("name")->AsString().value_or(""));
    names.push_back(name);
    EXPECT_FALSE(tool.Find("title")->AsString().value_or("").empty()) << name;
    EXPECT_FALSE(tool.Find("description")->AsString().value_or("").empty()) << name;
    const auto input = tool.Find("inputSchema");
    ASSERT_TRUE(input) << name;
    EXPECT_EQ(input->Find("type")->AsString(), "object") << name;
    // Arguments outside the schema are declared as refused, which agrees with the "unknown
    // argument" failure that a call with a stray member gets.
    EXPECT_EQ(input->Find("additionalProperties")->AsBool(), false) << name;
    EXPECT_EQ(tool.Find("outputSchema")->Find("type")->AsString(), "object") << name;
    const auto hints = tool.Find("annotations");
    ASSERT_TRUE(hints) << name;
    // True for list_tree, search_memories, fetch_memories and fetch_subtree. The other three
    // change something, and of those only remove_memory is marked destructive.
    const bool reads =
        name == "list_tree" || name.starts_with("search") || name.starts_with("fetch");
    EXPECT_EQ(hints->Find("readOnlyHint")->AsBool(), reads) << name;
    EXPECT_EQ(hints->Find("destructiveHint")->AsBool(), name == "remove_memory") << name;
    EXPECT_EQ(hints->Find("openWorldHint")->AsBool(), false) << name;
  }
  EXPECT_EQ(names, want);
}

TEST_F(McpTest, IdsEchoedAndNotificationsSilent) {
  // The second id is 2^53 + 1, which a double would round to 9007199254740992, so ids must not
  // pass through floating point. The last four lines get no answer: three notifications, among
  // them an unknown one and a cancel for an id that is not running, and a response, which has an
  // id but no method.
  auto out =
      Feed({R"({"jsonrpc":"2.0","id":"a-\u00e9\"x","method":"ping"})",
            R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":-4,"method":"ping"})",
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
            R"({"jsonrpc":"2.0","method":"notifications/unknown","params":[1]})",
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})",
            R"({"jsonrpc":"2.0","id":5,"result":{}})"});
  const std::vector<std::string> want = {
      "{\"jsonrpc\":\"2.0\",\"id\":\"a-\xc3\xa9\\\"x\",\"result\":{}}",
      R"({"jsonrpc":"2.0","id":9007199254740993,"result":{}})",
      R"({"jsonrpc":"2.0","id":-4,"result":{}})"};
  EXPECT_EQ(out, want);
}

TEST_F(McpTest, ProtocolErrors) {
  struct Case {
    // `out` is the beginning of the answer; most cases stop after the code and leave the message
    // wording open.
    std::string in;
    std::string out;
  };
  // The codes are those of JSON-RPC: -32700 for text that does not parse, -32600 for a malformed
  // request, -32601 for an unknown method and -32602 for bad params. The id is echoed when it is a
  // usable text or whole number, even if the rest is wrong; for 1.5, null, an object or a misspelt
  // "ID" the answer has a null id. Member and method names are case-sensitive, and a batch array
  // is refused as a whole.
  const Case cases[] = {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"("ping")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","ID":3,"Method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_tree","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"},
  };
  for (const Case& c : cases) {
    const std::string line = One(c.in);
    EXPECT_TRUE(line.starts_with(c.out)) << c.in << "\n" << line;
  }
  // The session goes on after each of them.
  EXPECT_EQ(One(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(McpTest, ToolFailuresAreResults) {
  // The result's text is made of the status and the body's message, giving "Not Found: memory not
  // found"; the body's error code does not appear in it.
  peer_.On("DELETE", "/v1/memories/gone",
           ScriptedResponse(404, R"({"error":"not_found","message":"memory not found"})"));
  struct Case {
    std::string tool;
    std::string arguments;
    // The text as it stands in the answer line, already escaped for JSON. For paths of ["p",1] the
    // quotes around p are escaped once when the message quotes the value and again when the
    // message becomes a JSON string, hence \\\" in the table.
    std::string text;
  };
  // Limits are tried just outside their ends: 0 and 101 for a range of 1 to 100. A number given as
  // the text "5" is refused, and an empty text or list for a required argument counts as missing.
  const Case cases[] = {
      {"search_memories", R"({"query":"x","limit":0})",
       R"(invalid argument \"0\" for \"limit\": must be from 1 to 100)"},
      {"search_memories", R"({"query":"x","limit":101})",
       R"(invalid argument \"101\" for \"limit\": must be from 1 to 100)"},
      {"search_memories", R"({"query":"x","limit":"5"})",
       R"(invalid argument \"5\" for \"limit\": not a whole number)"},
      {"search_memories", R"({"query":"x","offset":-1})",
       R"(invalid argument \"-1\" for \"offset\": must be at least 0)"},
      {"search_memories", R"({"query":3})", R"(invalid argument \"3\" for \"query\": not a text)"},
      {"search_memories", R"({})", "query is required"},
      {"search_memories", R"({"query":"x","q":1})", R"(unknown argument \"q\")"},
      {"fetch_subtree", R"({})", "path is required"},
      {"list_tree", R"({"max_depth":0})",
       R"(invalid argument \"0\" for \"max_depth\": must be from 1 to 64)"},
      {"store_memory", R"({"content":"c"})", "--content and --paths are required"},
      {"store_memory", R"({"content":"","paths":["p"]})", "--content and --paths are required"},
      {"store_memory", R"({"content":"c","paths":[]})", "--content and --paths are required"},
      {"store_memory", R"({"content":"c","paths":["p",1]})",
       R"(invalid argument \"[\\\"p\\\",1]\" for \"paths\": not a list of texts)"},
      {"store_memory", R"({"content":"c","paths":["p"],"importance":"high"})",
       R"(invalid argument \"high\" for \"importance\": not a finite number)"},
      {"link_memory", R"({"id":"a"})", "--id and --path are required"},
      {"remove_memory", R"({"id":""})", "--id is required"},
      {"remove_memory", R"({"id":"gone"})", "Not Found: memory not found"},
  };
  // Counted up before each call, so every request has an id of its own and the expected line is
  // built with the same one.
  int id = 0;
  for (const Case& c : cases) {
    const std::string line = One(Call(++id, c.tool, c.arguments));
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"result":{"content":[{"type":"text","text":")" + c.text +
                        R"("}],"isError":true}})")
        << c.tool << " " << c.arguments;
  }
  // Only the remove of a missing memory reached the service.
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(McpTest, NotLoggedInSaysToLogIn) {
  // Started by hand, because Feed would start a session that holds a token.
  Start({}, false);
  EXPECT_EQ(
      One(Call(1, "list_tree", "{}")),
      R"J({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"not logged in; run \"ovr login\" in a terminal, then call the tool again"}],"isError":true}})J");
  // The missing login is found before anything is sent.
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(McpTest, ResultsRepeatTheStructuredContentAsText) {
  peer_.On("GET", "/v1/memories/search", ScriptedResponse(200, MemoryList(3, 5)));
  peer_.On("POST", "/v1/memories/m1/link", ScriptedResponse(200, "{}"));
  peer_.On("DELETE", "/v1/memories/m1", ScriptedResponse(200, "{}"));
  // One call for each shape of result: a list, a link and a removal.
  for (const std::string& call :
       {Call(1, "search_memories", R"({"query":"a b","limit":2,"offset":1})"),
        Call(2, "link_memory", R"({"id":"m1","path":"q"})"),
        Call(3, "remove_memory", R"({"id":"m1"})")}) {
    const std::string line = One(call);
    auto doc = json::ParseWhole(line);
    ASSERT_TRUE(doc) << line;
    const auto result = *doc->root().Find("result");
    const auto text = result.Find("content");
    json::Cursor items(*text);
    std::string_view key;
    json::Value item;
    ASSERT_TRUE(items.Next(key, item));
    EXPECT_EQ(item.Find("text")->AsString(), json::ToString(*result.Find("structuredContent")));
    // isError is left out on success, not set to false.
    EXPECT_FALSE(result.Find("isError"));
  }
  // The space is sent as '+', and limit and offset are not sent at all: the peer returns the full
  // list and the page is cut from it here.
  EXPECT_EQ(peer_.Requests()[0].query, "q=a+b");
  peer_.On("GET", "/v1/memories/search", ScriptedResponse(200, MemoryList(3, 5)));
  // Of m0, m1 and m2, offset 1 with limit 2 leaves m1 and m2. 1 + 2 reaches the total of 3, so
  // there is no next_offset.
  EXPECT_EQ(Structured(One(Call(4, "search_memories", R"({"query":"x","limit":2,"offset":1})"))),
            R"({"memories":[)" + MemoryJSON(1, 5) + "," + MemoryJSON(2, 5) +
                R"(],"total":3,"offset":1,"truncated":false})");
  // Limit 1 leaves m0 and names 1 as the next offset. truncated stays false because the caller's
  // limit ended the page, not the byte budget.
  EXPECT_EQ(Structured(One(Call(5, "search_memories", R"({"query":"x","limit":1})"))),
            R"({"memories":[)" + MemoryJSON(0, 5) +
                R"(],"total":3,"offset":0,"truncated":false,"next_offset":1})");
  // The peer answers with an empty object, so id and path in the result come from the call's
  // arguments.
  EXPECT_EQ(Structured(One(Call(6, "link_memory", R"({"id":"m1","path":"q"})"))),
            R"({"id":"m1","linked":true,"path":"q"})");
  EXPECT_EQ(Structured(One(Call(7, "remove_memory", R"({"id":"m1"})"))),
            R"({"id":"m1","removed":true})");
}

TEST_F(McpTest, ResultOverTheBudgetIsCutWithNextOffset) {
  Options options;
  options.max_result_bytes = kMinResultBytes;
  Start(options);
  peer_.On("GET", "/v1/memories/path/p", ScriptedResponse(200, MemoryList(20, 1000)));
  // The limit of 100 is above the 20 memories there are, so only the byte budget can end this
  // page.
  const std::string line = One(Call(1, "fetch_memories", R"({"path":"p","limit":100})"));
  const std::string structured = Structured(line);
  // Three memories of about 1,100 bytes fit in 4 KiB, whole.
  EXPECT_NE(structured.find(R"("total":20,"offset":0,"truncated":true,"next_offset":3})"),
            std::string::npos)
      << structured;
  // The budget is measured with QuotedSize, not with the plain length of the text.
  EXPECT_LE(QuotedSize(structured), kMinResultBytes);
  // Memories are dropped whole while at least one fits; contents are left uncut.
  EXPECT_EQ(structured.find("content_truncated"), std::string::npos);

  // Only m18 and m19 remain from offset 18. They fit the budget and reach the end, so the page is
  // neither truncated nor followed by a next_offset.
  const std::string next =
      Structured(One(Call(2, "fetch_memories", R"({"path":"p","offset":18})")));
  EXPECT_NE(next.find(R"("id":"m18")"), std::string::npos);
  EXPECT_NE(next.find(R"("total":20,"offset":18,"truncated":false})"), std::string::npos) << next;

  // One memory larger than the whole budget: its content is cut, and it says so.
  peer_.On("GET", "/v1/memories/path/big", ScriptedResponse(200, MemoryList(2, 100000)));
  // A cut memory is returned rather than an empty page, so next_offset moves on to 1 and a client
  // that follows it gets past the large one.
  const std::string big = Structured(One(Call(3, "fetch_memories", R"({"path":"big"})")));
  EXPECT_NE(big.find(R"("content_truncated":true})"), std::string::npos);
  EXPECT_NE(big.find(R"("truncated":true,"next_offset":1})"), std::string::npos);
  EXPECT_LE(QuotedSize(big), kMinResultBytes);
}

TEST_F(McpTest, TreeLosesItsDeepestLevelsFirst) {
  Options options;
  options.max_result_bytes = kMinResultBytes;
  Start(options);
  // Ten top nodes, each with five children, each with ten grandchildren of long paths.
  std::string tree = "[";
  // The third level has 10 * 5 * 10 = 500 nodes with paths of 40 characters, at least 20,000 bytes
  // and far over the budget. The two levels above it have 10 + 50 = 60 short nodes, which fit.
  for (int a = 0; a < 10; ++a) {
    tree += std::string(a ? "," : "") + R"({"path":"a)" + std::to_string(a) +
            R"(","count":1,"children":[)";
    for (int b = 0; b < 5; ++b) {
      tree += std::string(b ? "," : "") + R"({"path":"a/b)" + std::to_string(b) +
              R"(","count":1,"children":[)";
      for (int c = 0; c < 10; ++c) {
        tree +=
            std::string(c ? "," : "") + R"({"path":")" + std::string(40, 'c') + R"(","count":1})";
      }
      tree += "]}";
    }
    tree += "]}";
  }
  tree += "]";
  peer_.On("GET", "/v1/memories/tree", ScriptedResponse(200, tree));
  const std::string cut = Structured(One(Call(1, "list_tree", "{}")));
  // depth tells how many levels were kept: the tops and their children.
  EXPECT_TRUE(cut.ends_with(R"(],"truncated":true,"depth":2})")) << cut;
  EXPECT_EQ(cut.find("cccc"), std::string::npos);
  // A node that lost its children is marked, so it can be told from a real leaf.
  EXPECT_NE(cut.find(R"({"path":"a/b0","count":1,"truncated":true})"), std::string::npos);
  EXPECT_LE(QuotedSize(cut), kMinResultBytes);

  // The peer has the same full tree scripted, so a3 is picked out of it on this side. Its children
  // are cut by max_depth, which marks the node, but the outer truncated stays false because the
  // budget was not the cause.
  const std::string branch =
      Structured(One(Call(2, "list_tree", R"({"path":"a3","max_depth":1})")));
  EXPECT_EQ(branch, R"({"nodes":[{"path":"a3","count":1,"truncated":true}],"truncated":false})");
  // A path that is not in the tree gives an empty list, not an error.
  EXPECT_EQ(Structured(One(Call(3, "list_tree", R"({"path":"none"})"))),
            R"({"nodes":[],"truncated":false})");
}

TEST_F(McpTest, StoreProvenance) {
  peer_.On("POST", "/v1/memories", ScriptedResponse(201, MemoryJSON(1)));
  auto out = Feed(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"editor"}}})",
       Call(2, "store_memory",
            R"({"content":"c","paths":["p","q"],"tags":["t"],"importance":4.5})"),
       Call(3, "store_memory", R"({"content":"c","paths":["p"],"provenance":""})")});
  // The answer to initialize comes first, then the two stores.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Structured(out[1]), R"({"memory":)" + MemoryJSON(1) + "}");
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].body,
      R"({"content":"c","paths":["p","q"],"tags":["t"],"source":"ovl","provenance":"mcp:editor","importance":4.5})");
  // An empty provenance given by the caller is sent as it is and not replaced by the client's
  // name. Optional arguments that were not given, here tags and importance, are left out of the
  // body.
  EXPECT_EQ(requests[1].body, R"({"content":"c","paths":["p"],"source":"ovl","provenance":""})");

  // --provenance wins over the client's name.
  session_.reset();
  Options options;
  // Sent as written, without the "mcp:" that goes before a client's name.
  options.provenance = "my-agent";
  Start(options);
  Feed(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"editor"}}})",
       Call(2, "store_memory", R"({"content":"c","paths":["p"]})")});
  // The peer still has the requests of the first session, so the newest one is at the back.
  EXPECT_EQ(peer_.Requests().back().body,
            R"({"content":"c","paths":["p"],"source":"ovl","provenance":"my-agent"})");
}

TEST_F(McpTest, OneMessagePerLine) {
  // The doubled backslashes put JSON escapes into the peer's body; decoded, they are real line
  // breaks, U+2028, U+2029 and a NUL.
  const std::string content = "line\\nbreak\\r\\u2028\\u2029<&>\\u0000";
  peer_.On("GET", "/v1/memories/search",
           ScriptedResponse(200, R"([{"id":"m","content":")" + content + R"(","paths":["p"]}])"));
  const std::string line = One(Call(1, "search_memories", R"({"query":"x"})"));
  // A raw newline would split the answer in two for a client that reads one message per line, so
  // it has to be escaped again on the way out.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // The UTF-8 bytes of U+2028, which some readers take for the end of a line.
  EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_TRUE(json::ParseWhole(line).has_value());
}

// A call whose answer the peer holds back until the test lets it go.
class McpHeldCallTest : public McpTest {
 protected:
  void SetUp() override {
    // The handler keeps its own share of the future: the fixture's goes first.
    peer_.OnHandler("GET", "/v1/memories/search", [held = held_](const testing::RecordedRequest&) {
      // Bounded, so the handler gives up after 20 seconds even if it is never released.
      held.wait_for(std::chrono::seconds(20));
      return ScriptedResponse(200, MemoryList(1, 5));
    });
    Start();
  }
  // Runs before any member is destroyed, so a handler still waiting returns at once and does not
  // hold up the peer's end. A promise can be set only once, so tests must not release it
  // themselves.
  void TearDown() override { release_.set_value(); }
  // Waits until the peer has the call's request.
  void AwaitRequest() {
    // Polls for at most 1000 * 10 ms = 10 seconds.
    for (int i = 0; i < 1000 && peer_.Requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(peer_.Requests().size(), 1u);
  }
  std::promise<void> release_;
  // Declared after release_, from which it is initialized.
  std::shared_future<void> held_ = release_.get_future().share();
};

TEST_F(McpHeldCallTest, PingIsAnsweredDuringACallAndACancelledCallIsNotAnswered) {
  session_->Receive(Call(1, "search_memories", R"({"query":"x"})"));
  // Waits behind call 1: calls run one at a time, which is why AwaitRequest finds a single
  // request.
  session_->Receive(Call(2, "search_memories", R"({"query":"queued"})"));
  AwaitRequest();
  session_->Receive(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // Taken without WaitIdle, which would wait for the held call; the ping's answer is already there
  // when Receive returns.
  EXPECT_EQ(Take(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"p","result":{}})"});
  // The queued call is dropped, the running one aborted.
  session_->Receive(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  // The running call is cancelled last. Were it ended first, the queued one could start and reach
  // the peer.
  session_->Receive(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  session_->WaitIdle();
  EXPECT_TRUE(Take().empty());
  // Still the one request of call 1, so call 2 was never sent.
  EXPECT_EQ(peer_.Requests().size(), 1u);
  // The session goes on.
  EXPECT_EQ(One(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(McpHeldCallTest, EndOfInputEndsTheRunningCall) {
  session_->Receive(Call(1, "search_memories", R"({"query":"x"})"));
  // Makes sure the call is really in its exchange with the peer; ending the session earlier might
  // catch it before it was sent.
  AwaitRequest();
  session_->End();  // returns once the exchange is aborted, long before the peer answers
  // A call cut off by the end of input is not answered, not even with an error.
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace ovl::mcp
