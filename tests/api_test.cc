/*
 * Runs the memory-service client against scripted local HTTP peers and checks both ends: what a
 * call returns and which requests the peer recorded. The fixture puts a held token, a token file
 * path in a temporary directory and a fixed clock behind the client, so whether a refresh happens
 * depends on the token a test passes and on the peer's answers. The PullTest cases need no server:
 * they give texts to the pull readers and to the document decoder, then compare verdicts and logs
 * of visits. The last tests go back to HTTP for the answer cap and the streamed FetchEach.
 */
#include <gtest/gtest.h>

#include "api/client.h"
#include "json/pull.h"
#include "support/fake_peer.h"
#include "support/temp_env.h"
#include "support/visit_log.h"

namespace ovl::api {
namespace {

using testing::FakePeer;
using testing::ScriptedResponse;
using testing::Slurp;
using testing::TempDir;

// The token manager's clock stands still at this second. A token obtained at kNow with a
// 3600-second lifetime is far from the 300-second margin; one obtained at kNow - 4000 ended 400
// seconds ago.
constexpr int64_t kNow = 1'700'000'000;

class ApiTest : public ::testing::Test {
 protected:
  // Both server addresses lead to the same peer, so its request list shows refreshes and service
  // calls in one sequence. The token file is only named here, not written: a test that saves
  // nothing finds none.
  ApiTest() {
    config_ = config::DefaultConfig();
    config_.resource_url = peer_.url();
    config_.auth_url = peer_.url();
    config_.client_id = "cid";
    config_.token_file = (dir_.path() / "token.json").string();
  }

  // Holds `token` as if loaded from the token file, and makes the client.
  Client& WithToken(token::Token token) {
    // Set writes no file. A refresh that finds no token file falls back on this held token, which
    // is why most refresh tests work without storing one first. Making the new client destroys the
    // one from an earlier call, so a reference returned then must not be used again.
    tokens_.Set(std::move(token));
    client_ = std::make_unique<Client>(config_, tokens_);
    return *client_;
  }
  // A token with its whole lifetime left: no refresh goes ahead of a request, and only a 401 can
  // start one.
  Client& Fresh() { return WithToken({"acc1", "ref1", "Bearer", 3600, kNow}); }

  // Members are destroyed in reverse order: the client goes first, then the manager and the
  // configuration it refers to, then the peer and the directory. Keep this order when adding
  // members.
  TempDir dir_;
  FakePeer peer_;
  config::Config config_;
  // The manager keeps a reference to config_, so although it is built before the constructor's
  // body runs, it sees the token path assigned there.
  token::Manager tokens_{config_, [] { return kNow; }};
  std::unique_ptr<Client> client_;
};

// A refresh answer that rotates both tokens: ref2 takes the place of ref1. It has no obtained_at,
// which is filled in from the clock on receipt.
const char* kNewToken =
    R"({"access_token":"acc2","refresh_token":"ref2","token_type":"Bearer","expires_in":3600})";

TEST_F(ApiTest, SendsTheBearerTokenAndDecodesTheAnswer) {
  // The child spells its member COUNT and has no children member: names are matched without regard
  // to case, and an absent list is left without a value, not made an empty one.
  peer_.On(
      "GET", "/v1/memories/tree",
      {200, R"([{"path":"projects","count":4,"children":[{"path":"projects/alpha","COUNT":3}]}])"});
  auto nodes = Fresh().Tree();
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_TRUE(*nodes);
  ASSERT_EQ((*nodes)->size(), 1u);
  const std::optional<std::vector<TreeNode>>& children = (*nodes)->front().children;
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().count, 3);
  EXPECT_FALSE(children->front().children);
  // Exactly one request shows that no refresh was sent ahead of it. A GET has no body, so it names
  // no content type either.
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer acc1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "");
}

// A tree answer nested as deep as the reader allows (two levels per node): decoded, written
// back, copied and dropped without recursing per level; one level more is refused.
TEST_F(ApiTest, TreeAnswerTenThousandLevelsDeep) {
  // For two nodes this gives
  // [{"path":"a","count":1,"children":[{"path":"a","count":1,"children":null}]}]. The first
  // closing loop runs nodes - 1 times, and the return closes the outermost node and list. With
  // extra_level the innermost null becomes [null], which adds a single array level.
  auto answer = [](size_t nodes, bool extra_level) {
    std::string body = "[";
    for (size_t i = 0; i < nodes; ++i) {
      if (i > 0) body += ",\"children\":[";
      body += R"({"path":"a","count":1)";
    }
    body += extra_level ? R"(,"children":[null])" : R"(,"children":null)";
    for (size_t i = 1; i < nodes; ++i) body += "}]";
    return body + "}]";
  };
  // The division matches the two levels a node costs, its object and the list around it, so the
  // text ends exactly at the limit.
  const size_t nodes = json::kMaxDepth / 2;
  const std::string body = answer(nodes, false);
  peer_.On("GET", "/v1/memories/tree", {200, body});
  auto tree = Fresh().Tree();
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_TRUE(*tree);
  // Walks down by pointer, one list per round, until a node without children ends it. For two
  // nodes the rounds count 1 and 2, so depth equals the number of nodes.
  size_t depth = 0;
  for (const std::vector<TreeNode>* level = &**tree; level != nullptr; ++depth) {
    ASSERT_EQ(level->size(), 1u);
    level = level->front().children ? &*level->front().children : nullptr;
  }
  EXPECT_EQ(depth, nodes);

  // The text was built without spaces and with path, count and children in the writer's order, so
  // writing the tree back must give the same bytes.
  std::string written;
  json::Writer w(written, json::Layout::kCompact);
  Write(w, *tree);
  EXPECT_EQ(written, body);
  // The copy owns all of its levels: writing it checks the copying, and the end of the test then
  // drops two trees of full depth.
  const std::optional<std::vector<TreeNode>> copy = *tree;
  written.clear();
  json::Writer again(written, json::Layout::kCompact);
  Write(again, copy);
  EXPECT_EQ(written, body);

  // The extra level is refused by the parser itself, before any tree record is decoded from the
  // document.
  auto too_deep = json::ParseFirstValue(answer(nodes, true));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().message().find("The JSON document was too deep") !=
              std::string::npos)
      << too_deep.error().message();
}

TEST_F(ApiTest, RefreshesAheadOfARequestAndSavesTheToken) {
  peer_.On("POST", "/token", {200, kNewToken});
  peer_.On("GET", "/v1/memories/tree", {200, "[]"});
  // 200 seconds before the end of its lifetime: inside the 300-second margin.
  ASSERT_TRUE(WithToken({"acc1", "ref1", "Bearer", 3600, kNow - 3400}).Tree());

  // The order matters: the refresh comes first, and the request that follows already carries the
  // new token, so the old one is not sent to the service at all.
  auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target(), "/token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=ref1&scope=memory");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer acc2");
  // The file did not exist before, so this is the refreshed token alone. Its obtained_at,
  // 1700000000, is kNow, not the old token's kNow - 3400.
  EXPECT_EQ(Slurp(config_.TokenPath()),
            "{\n  \"access_token\": \"acc2\",\n  \"refresh_token\": \"ref2\",\n  \"token_type\": "
            "\"Bearer\",\n"
            "  \"expires_in\": 3600,\n  \"obtained_at\": 1700000000\n}");
}

TEST_F(ApiTest, RetriesOnceAfter401WithTheSameBody) {
  // Answers scripted for one route are given in turn: the first store meets the 401 and its repeat
  // the 201.
  peer_.On("POST", "/v1/memories", {401, R"({"error":"expired"})"});
  peer_.On("POST", "/v1/memories", {201, R"({"id":"m1","paths":["a"]})"});
  peer_.On("POST", "/token", {200, R"({"access_token":"acc2","expires_in":3600})"});
  StoreRequest request;
  request.content = "hello";
  request.paths = std::vector<std::string>{"a"};
  // By the clock this token is still good, so the refresh can only come from the 401.
  auto stored = Fresh().Store(request);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id, "m1");

  auto stores = peer_.Requests("POST", "/v1/memories");
  ASSERT_EQ(stores.size(), 2u);
  // The repeat must carry the same bytes as the first attempt, with only the bearer token changed;
  // otherwise a different memory would be stored after a refresh.
  EXPECT_EQ(stores[0].body, R"({"content":"hello","paths":["a"]})");
  EXPECT_EQ(stores[1].body, stores[0].body);
  EXPECT_EQ(stores[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(stores[0].Header("Authorization"), "Bearer acc1");
  EXPECT_EQ(stores[1].Header("Authorization"), "Bearer acc2");
  // The server did not rotate the refresh token: the one we had is kept.
  EXPECT_NE(Slurp(config_.TokenPath()).find("\"refresh_token\": \"ref1\""), std::string::npos);
}

TEST_F(ApiTest, SecondUnauthorizedIsAServiceError) {
  // One scripted answer serves both attempts, so the request after the refresh is refused as well.
  peer_.On("GET", "/v1/memories/tree", {401, R"({"message":"bad token"})"});
  peer_.On("POST", "/token", {200, kNewToken});
  auto nodes = Fresh().Tree();
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "Unauthorized: bad token");
  // The error keeps its type besides its text: callers can find the APIError in it and read the
  // code, here the words for status 401.
  ASSERT_NE(nodes.error().Find<APIError>(), nullptr);
  EXPECT_EQ(nodes.error().Find<APIError>()->code, "Unauthorized");
  // Two attempts and a single refresh: a service that goes on answering 401 does not draw the
  // client into a loop.
  EXPECT_EQ(peer_.Requests("GET", "/v1/memories/tree").size(), 2u);
  EXPECT_EQ(peer_.Requests("POST", "/token").size(), 1u);
}

TEST_F(ApiTest, RefreshFailures) {
  // Expired without a refresh token: sent as it is; the 401 triggers a refresh with an
  // empty refresh token, which the server refuses.
  peer_.On("GET", "/v1/memories/tree", {401, ""});
  peer_.On("POST", "/token", {400, R"({"error":"invalid_grant"})"});
  // This token ended 400 seconds ago, but NeedsRefresh also asks for a refresh token, so nothing
  // is sent ahead of the request.
  auto nodes = WithToken({"old", "", "Bearer", 3600, kNow - 4000}).Tree();
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(),
            R"(token expired, refresh failed: refresh failed: {"error":"invalid_grant"})");
  const auto sent = peer_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer old");
  const auto refreshes = peer_.Requests("POST", "/token");
  // One refresh only: after invalid_grant the manager reads the token file once more, finds none
  // and returns the failure instead of trying again with another token.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=&scope=memory");

  // Expired with a refresh token: the refresh ahead of the request fails.
  auto ahead = WithToken({"old", "r", "Bearer", 3600, kNow - 4000}).Tree();
  ASSERT_FALSE(ahead);
  // The wording tells the two paths apart: "refreshing token" when the refresh ran ahead of a
  // request, "token expired, refresh failed" when a 401 led to it.
  EXPECT_EQ(ahead.error().message(),
            R"(refreshing token: refresh failed: {"error":"invalid_grant"})");
  EXPECT_EQ(Slurp(config_.TokenPath()), "<missing>");  // nothing saved on failure
}

// A refresh answered with success but no access token must not replace the login, nor send
// "Authorization: Bearer " with nothing after it.
TEST_F(ApiTest, RefreshAnswerWithoutAccessTokenIsAFailure) {
  const token::Token expiring{"acc1", "ref1", "Bearer", 3600, kNow - 4000};
  // The access token is absent, empty or null in turn. The last answer also brings a new refresh
  // token, which must not be kept without an access token.
  for (const std::string body :
       {"{}", R"({"access_token":""})", R"({"access_token":null,"refresh_token":"r2"})"}) {
    SCOPED_TRACE(body);
    // A peer of its own for each answer, so the request count below starts from zero every time.
    FakePeer peer;
    peer.On("POST", "/token", {200, body});
    config_.auth_url = config_.resource_url = peer.url();
    // Here the token is on disk too, so the refresh starts from the file and the comparison below
    // can show that the failure left its bytes alone.
    ASSERT_TRUE(expiring.Store(config_.TokenPath()));
    const std::string before = Slurp(config_.TokenPath());
    auto nodes = WithToken(expiring).Tree();
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().message(), "refreshing token: token response has no access_token");
    EXPECT_EQ(peer.Requests().size(), 1u);  // the refresh only
    EXPECT_EQ(Slurp(config_.TokenPath()), before);
    client_.reset();  // closes its connection before the peer stops
  }
}

// The refresh token and the stored memory's content stay with their own servers: redirects
// to another origin are refused before anything is sent there.
TEST_F(ApiTest, RedirectsNeverCarrySecretsToAnotherOrigin) {
  // Stands for the other origin throughout the test. Its request list is looked at once, at the
  // end, and so covers the token redirects and the store's redirect together.
  FakePeer elsewhere;
  FakePeer auth;
  config_.auth_url = auth.url();
  // Clients commonly turn a 302 after a POST into a GET, while 307 and 308 repeat the method and
  // the body, which here would carry the refresh token along.
  for (const int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    // The handlers read this round's status by reference, so no request may reach them after the
    // round ends.
    auth.OnHandler("POST", "/token", [&](const testing::RecordedRequest&) {
      return ScriptedResponse{status, "", {{"Location", elsewhere.url() + "/token"}}};
    });
    // Used only for its StatusLine(), so that the expected message has the same status wording as
    // the client's for each of the three codes.
    http::Response answer;
    answer.status = status;
    auto nodes = WithToken({"old", "secret-refresh", "Bearer", 3600, kNow - 4000}).Tree();
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().message(), "refreshing token: POST " + auth.url() +
                                           "/token: redirect not followed: " + answer.StatusLine() +
                                           " to " + elsewhere.url() + "/token");
    // Not even within its own origin: the token endpoint's answer is taken as it comes.
    auth.OnHandler("POST", "/token", [&](const testing::RecordedRequest&) {
      return ScriptedResponse{status, "", {{"Location", "/token2"}}};
    });
    auto same = WithToken({"old", "secret-refresh", "Bearer", 3600, kNow - 4000}).Tree();
    ASSERT_FALSE(same);
    // A followed redirect would show up at /token2, so the empty list proves more than the failure
    // alone, whose text is not checked here.
    EXPECT_TRUE(auth.Requests("POST", "/token2").empty());
  }
  config_.auth_url = peer_.url();

  // The memory service: within its origin a 307 repeats the store with its body and token;
  // to another origin nothing goes.
  peer_.On("POST", "/v1/memories", {307, "", {{"Location", "/v1/memories2"}}});
  peer_.On("POST", "/v1/memories2", {201, R"({"id":"m1"})"});
  StoreRequest store;
  store.content = "private content";
  store.paths = {"p"};
  auto stored = Fresh().Store(store);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id, "m1");
  const auto moved = peer_.Requests("POST", "/v1/memories2");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].body.find("private content"), std::string::npos);
  EXPECT_EQ(moved[0].Header("Authorization"), "Bearer acc1");

  // This makes a chain of two hops: the 307 within the origin is followed first, then the 308 to
  // the other peer is refused. The message names the address first asked for and the last target,
  // not the step between them.
  peer_.OnHandler("POST", "/v1/memories2", [&](const testing::RecordedRequest&) {
    return ScriptedResponse{308, "", {{"Location", elsewhere.url() + "/v1/memories"}}};
  });
  auto away = Fresh().Store(store);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "POST " + peer_.url() +
                                        "/v1/memories: redirect to another origin not followed: "
                                        "308 Permanent Redirect to " +
                                        elsewhere.url() + "/v1/memories");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// Bodies quoted in messages are cut, on a character boundary, with what was left out.
TEST_F(ApiTest, LongErrorBodiesAreCut) {
  // "é" takes bytes 4095 and 4096: the cut falls before it.
  const std::string page = "<html>" + std::string(4089, 'x') + "é" + std::string(1 << 20, 'y');
  peer_.On("GET", "/v1/memories/tree", {502, page});
  auto nodes = Fresh().Tree();
  ASSERT_FALSE(nodes);
  const std::string kept = "<html>" + std::string(4089, 'x');
  EXPECT_EQ(nodes.error().message(), "Bad Gateway: " + kept + "... (" +
                                         std::to_string(page.size() - kept.size()) +
                                         " more bytes)");

  // The authorization server's answers are capped at 1 MiB: a smaller page there.
  const std::string small = page.substr(0, 10000);
  peer_.On("POST", "/token", {500, small});
  auto refreshed = WithToken({"old", "r", "Bearer", 3600, kNow - 4000}).Tree();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "refreshing token: refresh failed: " + kept + "... (" +
                                             std::to_string(small.size() - kept.size()) +
                                             " more bytes)");
}

// Answers from the memory service are taken up to 256 MiB. One announced as larger is
// refused at its head, before any of the body is waited for; the peer here announces a body
// it never sends and closes, so a client that took it would fail for the missing bytes.
TEST_F(ApiTest, AnswersOverTheServiceCapAreRefusedAtTheirHead) {
  constexpr uint64_t kCap = uint64_t{256} << 20;
  // Both answers fail, but for different reasons: one byte over the cap is refused by its
  // announced length, while exactly the cap, 268435456 bytes, is accepted and then fails because
  // the body does not come.
  for (const uint64_t announced : {kCap + 1, kCap}) {
    SCOPED_TRACE(announced);
    testing::RawPeer service([announced](testing::RawPeer::Socket fd) {
      testing::RawPeer::ReadHead(fd);
      testing::RawPeer::SendAll(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n");
      // Ends the answer after its head, so a client that accepted the length meets the end of the
      // data instead of waiting for the body.
      testing::RawPeer::EndSending(fd);
    });
    config_.resource_url = service.url();
    auto nodes = Fresh().Tree();
    ASSERT_FALSE(nodes);
    const std::string too_large = "GET " + service.url() + "/v1/memories/tree: response too large";
    // One check for both directions: the "too large" message must appear for the length over the
    // cap and must not appear for the cap itself.
    EXPECT_EQ(nodes.error().message() == too_large, announced > kCap) << nodes.error().message();
    // The raw peer lives only for this round, so the client connected to it has to go first.
    client_.reset();
  }
}

TEST_F(ApiTest, NotLoggedInSendsNothing) {
  // The access token alone decides: the second token has a refresh token and lifetime left, yet
  // counts as not logged in, and not even a refresh is tried.
  for (token::Token t : {token::Token{}, token::Token{"", "r", "", 3600, kNow}}) {
    auto nodes = WithToken(t).Tree();
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().message(), "not logged in");
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(ApiTest, ParseErrorCases) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The status words come first, then a non-empty message, else a non-empty error, else the body
  // as it stands. Status 599 has no words, so its text starts with the colon. The body with
  // "trailing" after its object is not one whole JSON value, so its message is not picked out and
  // the body is quoted in full.
  const Case cases[] = {
      {404, R"({"error":"not_found","message":"no such memory"})", "Not Found: no such memory"},
      {500, R"({"error":"boom","message":""})", "Internal Server Error: boom"},
      {502, "<html><body>Bad gateway</body></html>",
       "Bad Gateway: <html><body>Bad gateway</body></html>"},
      {599, R"({"message":"odd"})", ": odd"},
      {400, "null", "Bad Request: null"},
      {400, "[1,2]", "Bad Request: [1,2]"},
      {400, R"({"error":"","message":""})", R"(Bad Request: {"error":"","message":""})"},
      {400, R"({"message":"a"} trailing)", R"(Bad Request: {"message":"a"} trailing)"},
      {413, "", "Request Entity Too Large: "},
      {418, "", "I'm a teapot: "},
  };
  for (const Case& c : cases) {
    // The response is filled in by hand: ParseError needs only the status and the body, no client
    // or connection.
    http::Response response;
    response.status = c.status;
    response.body = c.body;
    EXPECT_EQ(ParseError(response).message(), c.text);
  }
}

TEST_F(ApiTest, EscapesQueriesAndPaths) {
  struct Case {
    std::string path;  // the route
    // Returns a Status so that calls with different result types fit in one table; the wrappers
    // below drop the value and pass on a failure.
    std::function<Status(Client&)> call;
    std::string target;
  };
  // The inner lambda holds its own copy of the text, because the parameter is gone by the time the
  // table's call runs.
  auto search = [](std::string q) {
    return [q](Client& c) -> Status {
      OVL_TRY(c.Search(q));
      return {};
    };
  };
  auto fetch = [](std::string p) {
    return [p](Client& c) -> Status {
      OVL_TRY(c.Fetch(p));
      return {};
    };
  };
  auto subtree = [](std::string p) {
    return [p](Client& c) -> Status {
      OVL_TRY(c.Subtree(p));
      return {};
    };
  };
  // In a query, & and = are escaped so that they stay part of the value; in a path, the slash
  // becomes %2F so that the text stays one segment. A space becomes + in both, and é is sent as
  // its two UTF-8 bytes, %C3%A9. The characters ~ _ . - pass unchanged, and empty text still makes
  // a request.
  const Case cases[] = {
      {"/v1/memories/search", search("release notes"), "/v1/memories/search?q=release+notes"},
      {"/v1/memories/search", search("a&b=c"), "/v1/memories/search?q=a%26b%3Dc"},
      {"/v1/memories/search", search("\u00e9t\u00e9"), "/v1/memories/search?q=%C3%A9t%C3%A9"},
      {"/v1/memories/search", search(""), "/v1/memories/search?q="},
      {"/v1/memories/path/projects%2Falpha+beta", fetch("projects/alpha beta"),
       "/v1/memories/path/projects%2Falpha+beta"},
      {"/v1/memories/path/", fetch(""), "/v1/memories/path/"},
      {"/v1/memories/subtree/a~b_c.d-e", subtree("a~b_c.d-e"), "/v1/memories/subtree/a~b_c.d-e"},
  };
  Client& client = Fresh();
  for (const Case& c : cases) {
    // The route is registered without the query, while the target checked below includes it.
    peer_.On("GET", c.path, {200, "[]"});
    auto done = c.call(client);
    ASSERT_TRUE(done) << c.target << ": " << done.error().message();
    const auto sent = peer_.Requests();
    ASSERT_FALSE(sent.empty());
    // The peer's list grows over the whole table, so the request of this row is the last one.
    EXPECT_EQ(sent.back().target(), c.target);
  }
}

TEST_F(ApiTest, LinkAndRemoveEscapeTheIdAsOneSegment) {
  // Unescaped, the slash in the id would add a segment and the question mark would start a query,
  // so the request would reach another route.
  peer_.On("POST", "/v1/memories/a%2Fb%3Fc/link", {200, ""});
  peer_.On("DELETE", "/v1/memories/m-1_x.y~z", {200, ""});
  Client& client = Fresh();
  ASSERT_TRUE(client.Link("a/b?c", "x/y"));
  const auto sent = peer_.Requests();
  // Checked before Remove is called, since that adds a second request to the list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"path":"x/y"})");
  ASSERT_TRUE(client.Remove("m-1_x.y~z"));
}

TEST_F(ApiTest, OnlyTheExactSuccessStatusCounts) {
  // Each answer is a success in HTTP terms but not the one its call expects: Remove wants 200 and
  // Store wants 201. The error then quotes the status words and the body like any service error.
  peer_.On("DELETE", "/v1/memories/m1", {204, ""});
  peer_.On("POST", "/v1/memories", {200, R"({"id":"m1"})"});
  Client& client = Fresh();
  auto removed = client.Remove("m1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "No Content: ");
  auto stored = client.Store(StoreRequest{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), R"(OK: {"id":"m1"})");
}

TEST_F(ApiTest, StoreRequestOmissionRules) {
  struct Case {
    StoreRequest request;
    std::string body;
  };
  const Case cases[] = {
      {{"c", std::vector<std::string>{}, std::vector<std::string>{}, "", std::nullopt,
        std::nullopt},
       R"({"content":"c","paths":[]})"},
      {{"c", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
       R"({"content":"c","paths":null})"},
      {{"c", std::vector<std::string>{"p"}, std::vector<std::string>{"t"}, "ovl", "", 0.0},
       R"({"content":"c","paths":["p"],"tags":["t"],"source":"ovl","provenance":"","importance":0})"},
      {{"<&>", std::vector<std::string>{"p"}, std::nullopt, "", "pi", 2.5},
       R"({"content":"\u003c\u0026\u003e","paths":["p"],"provenance":"pi","importance":2.5})"},
  };
  for (const Case& c : cases) {
    std::string body;
    json::Writer w(body, json::Layout::kCompact);
    Write(w, c.request);
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(ApiTest, SuccessBodies) {
  // Four ways a 200 can be filled: nothing at all, which is an error; null, which is an answer
  // without a list; a list followed by stray text, which is ignored; and a member of the wrong
  // type.
  peer_.On("GET", "/v1/memories/tree", {200, ""});
  peer_.On("GET", "/v1/memories/search", {200, "null"});
  peer_.On("GET", "/v1/memories/path/x",
           {200, R"([{"id":"1","provenance":null,"paths":null,"tags":[],"importance":2}] extra)"});
  peer_.On("GET", "/v1/memories/subtree/x", {200, R"([{"id":5}])"});
  Client& client = Fresh();

  auto empty = client.Tree();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");

  auto null = client.Search("q");
  ASSERT_TRUE(null);
  // The call succeeds, but the optional list inside it has no value: null is kept apart from an
  // empty list.
  EXPECT_FALSE(*null);

  auto fetched = client.Fetch("x");
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched);
  ASSERT_EQ((*fetched)->size(), 1u);
  const Memory& m = (*fetched)->front();
  // The same distinction holds within a memory: a null provenance or paths has no value, while the
  // empty tags list is there and empty.
  EXPECT_FALSE(m.provenance);
  EXPECT_FALSE(m.paths);
  EXPECT_TRUE(m.tags && m.tags->empty());
  EXPECT_EQ(m.importance, 2);

  EXPECT_FALSE(client.Subtree("x"));  // a number where the id text belongs
}

}  // namespace
}  // namespace ovl::api

// ---------------------------------------------------------------------------------------
// Pull decoding: whatever it takes must visit exactly what the document decoder's records
// visit; what it leaves must still be read by the document decoder.

namespace ovl::api {
namespace {

// One text for both decoders. When pulled is false, that says nothing about the document decoder,
// which may still accept the text.
struct Case {
  const char* name;
  std::string text;
  bool pulled;  // whether the pull reader takes it as it stands
};

// List is what the document decoder fills, and Log records visits. The log of the pull reader must
// equal the log made by visiting the decoded records, so a wrong order or value shows up as a
// difference in text.
template <class List, class Log, class Pull, class Visit>
void Compare(const Case& c, Pull pull, Visit visit_records) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(json::IsValidUTF8(c.text));
  // With a null visitor the reader only gives its verdict. The visiting run comes later, on
  // accepted texts, and must accept them again.
  EXPECT_EQ(pull(c.text, nullptr), c.pulled);
  auto doc = json::ParseFirstValue(c.text);
  List list;
  // The document decoder also runs on the texts the pull reader leaves, but its verdict is only
  // required for the accepted ones.
  const bool decoded = doc && Read(doc->root(), list).has_value();
  if (!c.pulled) return;
  ASSERT_TRUE(decoded) << "pulled, yet the document decoder refuses it";
  Log pulled, reference;
  ASSERT_TRUE(pull(c.text, &pulled));
  visit_records(list, reference);
  EXPECT_EQ(pulled.log, reference.log);
}

TEST(PullTest, MemoriesVisitAsDecoded) {
  // A single string longer than 64 KiB.
  const std::string big(70000, 'x');
  // Escapes at every offset of the blocks the reader looks at, up to the end of the text.
  std::string escapes;
  // Round i puts i % 17 letters before the escapes and i % 5 after them; round 20, for example,
  // puts 3 and none. The uneven lengths keep shifting where the next escape starts.
  for (int i = 0; i < 40; ++i) {
    escapes += std::string(static_cast<size_t>(i % 17), 'a') + R"(\n\"\u00e9\ud83d\ude00\\/\t)" +
               std::string(static_cast<size_t>(i % 5), 'b');
  }
  // The accepted rows include null entries, unknown members, names in other case, repeated names
  // and text after the list. The refused rows are wrong types, broken JSON such as 01 or a
  // trailing comma, a lone surrogate, and numbers a double cannot hold, such as 1e400 and 1e-400.
  const Case cases[] = {
      {"null answer", " null ", true},
      {"empty list", "[]", true},
      {"usual", R"([{"id":"m1","content":"Café ☕ \"q\" \\ \n \u00e9 \ud83d\ude00 \/","source":"ovl",
         "provenance":null,"created_at":"2024-01-02T03:04:05Z","importance":0.75,
         "paths":["a/b",null],"tags":null,"extra":{"x":[1,2.5e3,true,false,null,{}]}},
        null, {"id":"m2","importance":3,"paths":[]}] trailing)",
       true},
      {"long text", "[{\"id\":\"m\",\"content\":\"" + big + "\"}]", true},
      {"many escapes", "[{\"content\":\"" + escapes + "\",\"id\":\"" + escapes + "\"}]", true},
      {"compact",
       R"([{"id":"m1","content":"c\"d","source":"s","provenance":"p",)"
       R"("created_at":"t","importance":0.5,"paths":["a"],"tags":[]},)"
       R"({"id":"m2","content":"e","importance":2,"source":"x","id":"m3"}])",
       true},
      {"folded and repeated names", R"([{"ID":"a","id":"b","Content":"c","content":null}])", true},
      {"numbers", R"([{"importance":-0},{"importance":1E2},{"importance":123456789012345678},
                      {"importance":-1.5e-3}])",
       true},
      {"wrong type", R"([{"id":5}])", false},
      {"not a list", R"({"id":"m"})", false},
      {"lone surrogate", R"([{"id":"\ud800"}])", false},
      {"control character", "[{\"id\":\"a\tb\"}]", false},
      {"huge integer", R"([{"importance":123456789012345678901234}])", false},
      {"out of range", R"([{"importance":1e400}])", false},
      {"underflow", R"([{"importance":1e-400}])", false},
      {"leading zero", R"([{"importance":01}])", false},
      {"trailing comma", R"([{"id":"a"},])", false},
      {"cut short", R"([{"id":"a"})", false},
      {"bad literal", R"([{"tags":nul}])", false},
  };
  for (const Case& c : cases) {
    Compare<std::optional<std::vector<Memory>>, testing::MemoryVisitLog>(c, PullMemories,
                                                                         VisitMemories);
    // Read as it arrives, in pieces of any size: what the document decoder makes of the
    // whole text, or a failure where it fails.
    auto doc = json::ParseFirstValue(c.text);
    // Decoded once more here, because the streaming reader is held to the document decoder's
    // verdict and not to the row's pulled flag.
    std::optional<std::vector<Memory>> list;
    const bool decoded = doc && Read(doc->root(), list).has_value();
    testing::MemoryVisitLog reference;
    if (decoded) VisitMemories(list, reference);
    // Pieces of one byte split escapes, numbers and literals at each possible place; the last size
    // hands over the whole text at once. substr shortens the final piece, so 10 bytes in pieces of
    // 7 arrive as 7 and 3.
    for (const size_t size : {size_t{1}, size_t{7}, c.text.size()}) {
      SCOPED_TRACE(size);
      testing::MemoryVisitLog streamed;
      MemoryListReader reader(streamed);
      for (size_t at = 0; at < c.text.size(); at += size)
        reader.Take(std::string_view(c.text).substr(at, size));
      // Only the result of Finish is looked at, so a mistake met in an early piece must still be
      // reported here, after all later pieces were taken.
      const Status finished = reader.Finish();
      EXPECT_EQ(finished.has_value(), decoded) << (finished ? "" : finished.error().message());
      // After a failure the logs are not compared: the reader may have visited some memories
      // before it reached the bad part.
      if (decoded && finished) {
        EXPECT_EQ(streamed.log, reference.log);
      }
    }
  }
}

// A store's answer read for its id alone is checked as a whole one is: the same answers
// are taken, and of the texts only the id is kept.
TEST(PullTest, AnswerReadForItsIdOnly) {
  // The refused rows have their mistake outside the id: a number as content, a lone surrogate, a
  // number among the paths. Leaving those texts out of the result must not leave them unchecked.
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"id":"m1","content":"a\nb","source":"s","provenance":"p","created_at":"t",)"
       R"("importance":0.5,"paths":["x"],"tags":["y"]})",
       true},
      {R"({"content":"c","ID":"m2"})", true},
      {R"({"id":"m3","content":5})", false},
      {R"({"id":"m4","content":"\ud800"})", false},
      {R"({"id":"m5","paths":["a",1]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Memory all, id_only;
    EXPECT_EQ(PullMemoryAnswer(c.text, all), c.taken);
    EXPECT_EQ(PullMemoryAnswer(c.text, id_only, PullTexts::kId), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(id_only.id, all.id);
    // importance is a number, not a text, so it is kept in both modes.
    EXPECT_EQ(id_only.importance, all.importance);
    EXPECT_TRUE(id_only.content.empty() && id_only.source.empty() && id_only.created_at.empty());
    EXPECT_FALSE(id_only.provenance || id_only.paths || id_only.tags);
  }
}

TEST(PullTest, TreesVisitAsDecoded) {
  // Fifty nodes, each inside the list of the one before, with an empty list in the innermost: 101
  // levels with the outer list.
  std::string deep = "[";
  for (int i = 0; i < 50; ++i) deep += R"({"path":"p)" + std::to_string(i) + R"(","children":[)";
  for (int i = 0; i < 50; ++i) deep += "]}";
  deep += "]";
  // Inner nodes down to where a leaf would pass the nesting limit.
  std::string too_deep = "[";
  // The outer list and 500 nodes of two levels each make 1001 levels, so the leaf's object would
  // be the 1002nd.
  for (int i = 0; i < 500; ++i) too_deep += R"({"path":"p","count":1,"children":[)";
  too_deep += R"({"path":"leaf","count":1,"children":null})";
  for (int i = 0; i < 500; ++i) too_deep += "]}";
  too_deep += "]";
  const Case cases[] = {
      {"null answer", "null", true},
      {"usual", R"([{"path":"a","count":2,"children":[{"path":"a/b","count":1,"children":null},
                   null,{"path":"a/c","count":1}]},{"path":"d","count":0,"children":[]}])",
       true},
      {"members around children", R"([{"x":[1],"Count":3,"PATH":"a","children":null,"y":{}}])",
       true},
      {"deep", deep, true},
      // Compact answers in the usual order are read by their quoted names alone; anything
      // else in them must still be read as the general way reads it.
      {"compact",
       R"([{"path":"a","count":7,"children":[{"path":"a\/b\u00e9","count":0,)"
       R"("children":null},{"path":"a/c","count":-3,"children":[]}]}])",
       true},
      {"compact near misses",
       R"([{"pathx":"q","path" :"a","count":123456789012345678,)"
       R"("pa\u0074h":"b","children":null}])",
       true},
      {"compact count with a leading zero", R"([{"path":"a","count":01,"children":null}])", false},
      {"compact count too long", R"([{"path":"a","count":1234567890123456789,"children":null}])",
       false},
      {"compact count cut", R"([{"path":"a","count":12)", false},
      {"compact leaves read the usual way",
       R"([{"path":"a\"b","count":1,"children":null},{"path":"c","count":0,"children":null} ,)"
       R"({"path":"d","count":-1,"children":null},{"path":"e","count":12345,"children":[]}])",
       true},
      {"compact leaves, a leading zero",
       R"([{"path":"a","count":0,"children":null},{"path":"e","count":007,"children":null}])",
       false},
      {"compact leaves, near misses",
       R"([{"path":"a","count":0,"children":null},{"path":"b","count":5,"children":nulls},)"
       R"({"path":"c","count":5,"children":null,"x":1}])",
       false},
      {"compact leaves, other layouts",
       R"([{"path":"","count":0,"children":null},)"
       R"({"path":"e","count":12,"children":null }])",
       true},
      {"leaf past the nesting limit", too_deep, false},
      {"path after children", R"([{"count":1,"children":[],"path":"a"}])", false},
      {"children twice", R"([{"path":"a","children":[],"children":null}])", false},
      {"count not an integer", R"([{"path":"a","count":1.5}])", false},
      {"count too large", R"([{"path":"a","count":12345678901234567890}])", false},
      {"negative zero count", R"([{"path":"a","count":-0}])", false},
      {"children not a list", R"([{"path":"a","children":"no"}])", false},
  };
  for (const Case& c : cases) {
    Compare<std::optional<std::vector<TreeNode>>, testing::TreeVisitLog>(c, PullTree, VisitTree);
  }
}

// The answer cap grows with what was sent: a service that stored a large content and echoes
// it has stored it, and that must not be reported as a failure. A store carries its
// idempotency key.
TEST_F(ApiTest, AnswerCapFollowsTheRequestBody) {
  tokens_.Set(token::Token{"acc1", "ref1", "Bearer", 3600, kNow});
  // Built directly rather than through WithToken, to set an answer cap of 4096 bytes.
  Client client(config_, tokens_, kRequestTimeout, 4096);
  StoreRequest request;
  request.content = std::string(6000, 'x');
  // The answer has 22 + 6000 + 2 = 6024 bytes, over the client's 4096, so it can only be accepted
  // because the request's size raises the cap.
  const std::string echo = R"({"id":"m1","content":")" + request.content + R"("})";
  peer_.On("POST", "/v1/memories", {201, echo});
  auto stored = client.Store(request, "key-1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id, "m1");
  auto sent = peer_.Requests("POST", "/v1/memories");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), "key-1");

  // Without a body the client's own cap holds.
  peer_.On("GET", "/v1/memories/tree", {200, "[" + std::string(5000, ' ') + "]"});
  auto tree = client.Tree();
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().message().find("response too large"), std::string::npos)
      << tree.error().message();
}

}  // namespace
}  // namespace ovl::api

namespace ovl::api {
namespace {

// FetchEach reads the answer as it arrives: the memories of a 200 list, the service's error
// for another status, the reader's reason for a text that is not a list of memories, and the
// client's answer cap for the streamed body too.
TEST_F(ApiTest, FetchEachReadsTheAnswerAsItArrives) {
  tokens_.Set(token::Token{"acc1", "ref1", "Bearer", 3600, kNow});
  Client client(config_, tokens_, kRequestTimeout, 4096);
  const std::string path = "/v1/memories/path/a%2Fconversations";
  // error is a part to be found in the message, while log must match in full. For failing rows the
  // log is not compared, so the list cut after m1 may have visited that memory. The first row's
  // content holds a brace, a bracket and an escaped quote, which must not be taken for the end of
  // a memory.
  const struct {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: succeeds
    std::string log;
  } cases[] = {
      {"list", 200, R"( [{"id":"m1","content":"x{]\"","tags":["t"]}, {"id":"m2"}] )", "",
       "begin\n"
       R"({"id":"m1","content":"x{]\"","source":"","provenance":null,"created_at":"",)"
       R"("importance":0,"paths":null,"tags":["t"]})"
       "\n"
       R"({"id":"m2","content":"","source":"","provenance":null,"created_at":"",)"
       R"("importance":0,"paths":null,"tags":null})"
       "\nend\n"},
      {"null", 200, "null", "", "begin null\nend null\n"},
      {"service error", 503, R"({"error":"busy","message":"later"})", "Service Unavailable: later",
       ""},
      {"cut short", 200, R"([{"id":"m1"},)", "the list ends early", ""},
      {"not memories", 200, "[1]", "memory 0: not an object", ""},
      {"over the cap", 200, "[" + std::string(5000, ' ') + "]", "response too large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the row, and each round sets its own for the same route before it
    // calls FetchEach.
    peer_.OnHandler("GET", path, [&c](const testing::RecordedRequest&) {
      return testing::ScriptedResponse(c.status, c.body);
    });
    testing::MemoryVisitLog log;
    const Status fetched = client.FetchEach("a/conversations", log);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message();
      EXPECT_EQ(log.log, c.log);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_NE(fetched.error().message().find(c.error), std::string::npos)
          << fetched.error().message();
    }
  }
}

}  // namespace
}  // namespace ovl::api
