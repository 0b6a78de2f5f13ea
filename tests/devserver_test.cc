// The stand-in server, run in-process on an ephemeral port with a clock the tests move.
#include "devserver/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "base/encoding.h"
#include "devserver/command_line.h"
#include "devserver/common.h"
#include "devserver/memories.h"
#include "json/reader.h"
#include "net/http.h"
#include "support/json_probe.h"
#include "support/temp_env.h"

namespace ovl::devserver {
namespace {

// The HTTP client does not follow redirects by default, so nothing has to listen here; the tests
// read the Location header instead.
constexpr char kRedirect[] = "http://127.0.0.1:8788/callback";
// Already percent-encoded, because the tests build form bodies by joining strings.
constexpr char kDeviceGrant[] = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";
constexpr int64_t kStart = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// A member of a JSON object body ("<absent>" when missing).
std::string Member(const std::string& body, std::string_view key) {
  // Numbers come back as text too, so an expires_in of 3600 is compared with "3600".
  return testing::JsonMember(body, key);
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  // (Re)starts the server with `auth` and the data file, if any.
  void Restart(AuthSettings auth = {}, std::filesystem::path data_file = {}) {
    // The old server is destroyed before the next one starts, so two servers never use the same
    // data file at once. The clock and log_ are not reset and carry over from one server to the
    // next.
    server_.reset();
    Options options;
    options.auth = auth;
    options.data_file = std::move(data_file);
    // Both callbacks capture the fixture, so it has to outlive the server.
    options.now = [this] { return now_.load(); };
    options.log = [this](const std::string& line) { log_ += line + "\n"; };
    auto started = Server::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_url_encode(false);  // targets are sent exactly as written
  }

  httplib::Result Get(const std::string& target, const std::string& token = "") {
    httplib::Headers headers;
    // An empty token sends no Authorization header at all, which is a different case from a header
    // with a wrong token.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client_->Get(target, headers);
  }
  httplib::Result Post(const std::string& target, const std::string& body,
                       const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client_->Post(target, headers, body, "application/json");
  }
  httplib::Result Form(const std::string& target, const std::string& form) {
    return client_->Post(target, form, "application/x-www-form-urlencoded");
  }

  std::string Register() {
    auto res = Post("/register", std::string(R"({"redirect_uris":[")") + kRedirect + R"("]})");
    EXPECT_EQ(res->status, 201) << res->body;
    return Member(res->body, "client_id");
  }
  // The redirect's Location for a valid authorization request with `verifier`.
  std::string Authorize(const std::string& client_id, const std::string& verifier,
                        const std::string& state = "st") {
    // The challenge is the Base64URL form of the verifier's SHA-256 hash. The server sees only the
    // hash here, and Exchange later has to present the verifier itself.
    auto res = Get("/authorize?response_type=code&client_id=" + client_id +
                   "&redirect_uri=" + http::QueryEscape(kRedirect) +
                   "&code_challenge=" + encoding::Base64URL(Sha256(verifier)) +
                   "&code_challenge_method=S256&state=" + http::QueryEscape(state));
    EXPECT_EQ(res->status, 302) << res->body;
    return res->get_header_value("Location");
  }
  // Skips the five characters of "code=" and reads up to the next "&":
  // "...callback?code=abc&state=st" gives "abc". With no "&" after the code, the rest of the
  // string is taken. The location must contain a code.
  static std::string CodeOf(const std::string& location) {
    const size_t start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  }
  httplib::Result Exchange(const std::string& client_id, const std::string& code,
                           const std::string& verifier, const std::string& redirect = kRedirect) {
    // Only the redirect is escaped, so the other values must consist of characters that stand for
    // themselves in a form body.
    return Form("/token",
                "client_id=" + client_id + "&code=" + code + "&code_verifier=" + verifier +
                    "&grant_type=authorization_code&redirect_uri=" + http::QueryEscape(redirect) +
                    "&scope=memory");
  }
  // A fresh access token through the browser flow.
  std::string Login() {
    // Each call registers a new client, so two logins share neither client nor grant.
    const std::string client = Register();
    auto res = Exchange(client, CodeOf(Authorize(client, "verifier")), "verifier");
    EXPECT_EQ(res->status, 200) << res->body;
    return Member(res->body, "access_token");
  }

  // Milliseconds, while the lifetimes in AuthSettings are in seconds: a 60 s token is stepped
  // through with 60,000. It is atomic because the server reads it from its own threads while a
  // test moves it.
  std::atomic<int64_t> now_{kStart};
  std::string log_;  // written by the server, read once it has stopped
  // Declared after now_ and log_, so it is destroyed before them and its callbacks never reach a
  // dead member.
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevServerTest, RegistrationNeedsRedirectUris) {
  // A missing list, an empty list, a wrong type, a body that is no object, a body that is no JSON
  // and an empty URI all get the same error code.
  for (const char* body : {"{}", R"({"redirect_uris":[]})", R"({"redirect_uris":"x"})", "[1]",
                           "not json", R"({"redirect_uris":[""]})"}) {
    auto res = Post("/register", body);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(Member(res->body, "error"), "invalid_client_metadata") << body;
    EXPECT_NE(Member(res->body, "error_description"), "") << body;
  }
  // The redirect need not be a loopback address at registration, and a client name may come along.
  auto res = Post("/register", R"({"client_name":"Orvel CLI","redirect_uris":["http://x/cb"]})");
  EXPECT_EQ(res->status, 201);
  EXPECT_TRUE(Member(res->body, "client_id").starts_with("dev-")) << res->body;
}

TEST_F(DevServerTest, AuthorizeChecksTheRequest) {
  const std::string client = Register();
  const std::string challenge = encoding::Base64URL(Sha256("v"));
  const std::string redirect = http::QueryEscape(kRedirect);
  // Next to what Authorize sends, each query leaves out the state and spoils one more parameter,
  // the one `why` names. The other values stay good, so a refusal can be traced to that parameter.
  struct Case {
    std::string query, why;
  } cases[] = {
      {"response_type=code&client_id=nobody&redirect_uri=" + redirect +
           "&code_challenge=" + challenge + "&code_challenge_method=S256",
       "unknown client"},
      {"response_type=code&client_id=" + client + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb" +
           "&code_challenge=" + challenge + "&code_challenge_method=S256",
       "other redirect"},
      {"response_type=token&client_id=" + client + "&redirect_uri=" + redirect +
           "&code_challenge=" + challenge + "&code_challenge_method=S256",
       "response_type"},
      {"response_type=code&client_id=" + client + "&redirect_uri=" + redirect +
           "&code_challenge=" + challenge + "&code_challenge_method=plain",
       "plain PKCE"},
      {"response_type=code&client_id=" + client + "&redirect_uri=" + redirect +
           "&code_challenge_method=S256",
       "no challenge"},
  };
  for (const Case& c : cases) {
    auto res = Get("/authorize?" + c.query);
    EXPECT_EQ(res->status, 400) << c.why;
    // A refusal is answered on the spot, without a redirect, even in the cases where the redirect
    // URI is the registered one.
    EXPECT_EQ(res->get_header_value("Location"), "") << c.why;
    EXPECT_TRUE(res->body.starts_with("Authorization refused: ")) << c.why;
  }
  // The state comes back escaped as a query component. (cpp-httplib's client decodes %XX
  // in a Location header, so only the "+" is visible here.)
  const std::string location = Authorize(client, "v", "a b");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  EXPECT_TRUE(location.ends_with("&state=a+b")) << location;
}

TEST_F(DevServerTest, CodeExchangeVerifiesPkceAndWorksOnce) {
  const std::string client = Register();
  struct Case {
    std::string client_id, verifier, redirect, why;
  } refused[] = {
      {client, "wrong", kRedirect, "verifier"},
      {client, "right", "http://127.0.0.1:8788/other", "redirect_uri"},
      {"someone-else", "right", kRedirect, "client_id"},
  };
  for (const Case& c : refused) {
    // Each case gets a code of its own. A refused exchange uses up its code, so with a shared one
    // the second and third cases would fail for that reason and not for the parameter under test.
    auto res = Exchange(c.client_id, CodeOf(Authorize(client, "right")), c.verifier, c.redirect);
    EXPECT_EQ(res->status, 400) << c.why;
    EXPECT_EQ(Member(res->body, "error"), "invalid_grant") << c.why;
  }

  const std::string code = CodeOf(Authorize(client, "right"));
  auto res = Exchange(client, code, "right");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Member(res->body, "token_type"), "Bearer");
  EXPECT_EQ(Member(res->body, "expires_in"), "3600");
  EXPECT_EQ(Member(res->body, "access_token").size(), 43u);
  EXPECT_EQ(Member(res->body, "refresh_token").size(), 43u);
  // Shows that the memory service accepts the token, not just that the answer has the right form.
  EXPECT_EQ(Get("/v1/memories/tree", Member(res->body, "access_token"))->status, 200);

  // Everything is as in the exchange that succeeded, so only the earlier use of the code can cause
  // the refusal.
  auto again = Exchange(client, code, "right");
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(Member(again->body, "error"), "invalid_grant");
  // A code refused once is spent too.
  const std::string spent = CodeOf(Authorize(client, "right"));
  EXPECT_EQ(Exchange(client, spent, "wrong")->status, 400);
  EXPECT_EQ(Exchange(client, spent, "right")->status, 400);
}

TEST_F(DevServerTest, RefreshRotatesUnlessTurnedOff) {
  for (const bool rotate : {true, false}) {
    SCOPED_TRACE(rotate ? "rotating" : "not rotating");
    AuthSettings auth;
    auth.rotate_refresh_tokens = rotate;
    // The settings are passed when a server starts, so each round needs a new one, and with it a
    // new client registration.
    Restart(auth);
    const std::string client = Register();
    auto login = Exchange(client, CodeOf(Authorize(client, "v")), "v");
    const std::string first = Member(login->body, "refresh_token");

    auto refreshed =
        Form("/token", "grant_type=refresh_token&refresh_token=" + first + "&scope=memory");
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    // This has to come before the reuse below: with rotation on, presenting the first token again
    // ends the whole grant, and this access token with it.
    EXPECT_EQ(Get("/v1/memories/tree", Member(refreshed->body, "access_token"))->status, 200);
    // The same request twice: with rotation the first token was replaced and is refused, without
    // rotation it keeps working.
    auto reuse = Form("/token", "grant_type=refresh_token&refresh_token=" + first);
    if (rotate) {
      const std::string second = Member(refreshed->body, "refresh_token");
      EXPECT_EQ(second.size(), 43u);
      EXPECT_NE(second, first);
      EXPECT_EQ(reuse->status, 400);
      EXPECT_EQ(Member(reuse->body, "error"), "invalid_grant");
    } else {
      // Without rotation the answer has no refresh_token member, so a client must hold on to the
      // one it already has.
      EXPECT_EQ(Member(refreshed->body, "refresh_token"), "<absent>");
      EXPECT_EQ(reuse->status, 200);
    }
  }
  // These run against the server of the last round, the one that does not rotate. An unknown token
  // and an unknown grant type give different error codes.
  auto unknown = Form("/token", "grant_type=refresh_token&refresh_token=nope");
  EXPECT_EQ(Member(unknown->body, "error"), "invalid_grant");
  auto grant = Form("/token", "grant_type=password");
  EXPECT_EQ(Member(grant->body, "error"), "unsupported_grant_type");
}

TEST_F(DevServerTest, RevokeEndsARefreshTokenAndAnAccessToken) {
  const std::string client = Register();
  auto login = Exchange(client, CodeOf(Authorize(client, "v")), "v");
  const std::string refresh = Member(login->body, "refresh_token");
  const std::string access = Member(login->body, "access_token");

  // Another client may not revoke it; a missing token is a bad request.
  EXPECT_EQ(Form("/revoke", "token=" + refresh + "&client_id=someone-else")->status, 400);
  EXPECT_EQ(Member(Form("/revoke", "client_id=" + client)->body, "error"), "invalid_request");

  EXPECT_EQ(
      Form("/revoke", "token=" + refresh + "&token_type_hint=refresh_token&client_id=" + client)
          ->status,
      200);
  // The revocation answered 200, and the refresh token is now refused like one that never existed.
  auto refreshed = Form("/token", "grant_type=refresh_token&refresh_token=" + refresh);
  EXPECT_EQ(Member(refreshed->body, "error"), "invalid_grant");

  // Revoking the refresh token leaves the access token of the same login working; it has to be
  // revoked by itself. The next request does so without a client_id, which is accepted.
  EXPECT_EQ(Get("/v1/memories/tree", access)->status, 200);
  EXPECT_EQ(Form("/revoke", "token=" + access)->status, 200);
  EXPECT_EQ(Get("/v1/memories/tree", access)->status, 401);
  // Unknown tokens are no error.
  EXPECT_EQ(Form("/revoke", "token=unknown")->status, 200);
}

// A rotated refresh token that comes back means two holders: the whole grant ends, the
// successor tokens included, while other logins go on.
TEST_F(DevServerTest, ReusedRefreshTokenRevokesTheGrant) {
  const std::string client = Register();
  auto login = Exchange(client, CodeOf(Authorize(client, "v")), "v");
  // The second login uses the same client on purpose: it shows that what ends below is one grant,
  // not everything the client holds.
  auto other = Exchange(client, CodeOf(Authorize(client, "w")), "w");
  const std::string first = Member(login->body, "refresh_token");
  auto refreshed = Form("/token", "grant_type=refresh_token&refresh_token=" + first);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  const std::string successor = Member(refreshed->body, "refresh_token");
  const std::string access = Member(refreshed->body, "access_token");
  // Proves that the token worked before the reuse, so the 401 further down can only come from the
  // reuse.
  ASSERT_EQ(Get("/v1/memories/tree", access)->status, 200);

  auto reuse = Form("/token", "grant_type=refresh_token&refresh_token=" + first);
  EXPECT_EQ(reuse->status, 400);
  EXPECT_EQ(Member(reuse->body, "error"), "invalid_grant");
  EXPECT_EQ(Get("/v1/memories/tree", access)->status, 401);
  // The access token issued before the rotation belongs to the same grant and ends as well.
  EXPECT_EQ(Get("/v1/memories/tree", Member(login->body, "access_token"))->status, 401);
  auto after = Form("/token", "grant_type=refresh_token&refresh_token=" + successor);
  EXPECT_EQ(after->status, 400);
  EXPECT_EQ(Member(after->body, "error"), "invalid_grant");

  EXPECT_EQ(Get("/v1/memories/tree", Member(other->body, "access_token"))->status, 200);
  auto unaffected = Form(
      "/token", "grant_type=refresh_token&refresh_token=" + Member(other->body, "refresh_token"));
  EXPECT_EQ(unaffected->status, 200);
}

TEST_F(DevServerTest, DevicePollsPendSlowDownAndExpire) {
  AuthSettings auth;
  // Approval comes with the third poll that is in time. Polls answered with slow_down do not count
  // towards it, as the sequence below shows.
  auth.device_approve_after = 3;
  auth.device_interval_s = 2;
  Restart(auth);
  const std::string client = Register();
  // An unknown client is turned away before a device code is handed out.
  EXPECT_EQ(Member(Form("/device_authorization", "client_id=nobody&scope=memory")->body, "error"),
            "invalid_client");

  auto start = Form("/device_authorization", "client_id=" + client + "&scope=memory");
  ASSERT_EQ(start->status, 200);
  const std::string device_code = Member(start->body, "device_code");
  const std::string user_code = Member(start->body, "user_code");
  EXPECT_EQ(Member(start->body, "expires_in"), "600");
  EXPECT_EQ(Member(start->body, "interval"), "2");
  EXPECT_EQ(Member(start->body, "verification_uri"), server_->url() + "/device");
  EXPECT_EQ(Member(start->body, "verification_uri_complete"),
            server_->url() + "/device?user_code=" + user_code);

  // Returns the error code of one poll. A successful answer has no error member, so "<absent>"
  // means that tokens were issued.
  auto poll = [&](const std::string& extra = "") {
    return Member(
        Form("/token", "client_id=" + client + "&device_code=" + http::QueryEscape(device_code) +
                           "&grant_type=" + kDeviceGrant + extra)
            ->body,
        "error");
  };
  EXPECT_EQ(poll(), "slow_down");  // at once: faster than the interval, which grows by 5 s
  // The interval is now 2 + 5 = 7 s, so 7000 ms is just enough. This is the first poll in time.
  now_ += 7000;
  EXPECT_EQ(poll(), "authorization_pending");
  // 2000 ms is less than 7 s, so this poll is refused and the interval grows again, to 12 s.
  now_ += 2000;
  EXPECT_EQ(poll(), "slow_down");
  // The wait counts from the previous poll, even though that one was refused: 11,900 ms against 12
  // s passes. This is the second poll in time.
  now_ += 12000 - 100;  // a little early is still in time
  EXPECT_EQ(poll(), "authorization_pending");
  now_ += 12000;
  EXPECT_EQ(poll(), "<absent>");  // the third poll in time: approved, a token
  // The device code was used up when the tokens were issued.
  EXPECT_EQ(poll(), "invalid_grant");

  // Visiting the verification page approves at once; an expired code stays expired.
  auto second = Form("/device_authorization", "client_id=" + client);
  const std::string code2 = Member(second->body, "device_code");
  EXPECT_EQ(Get("/device?user_code=" + Member(second->body, "user_code"))->status, 200);
  EXPECT_EQ(Get("/device?user_code=XXXX-XXXX")->status, 404);
  // The new code starts again with the configured interval of 2 s. Approval does not lift the
  // interval, so the test waits it out before its first poll.
  now_ += 2000;
  auto token =
      Form("/token", "device_code=" + http::QueryEscape(code2) + "&grant_type=" + kDeviceGrant);
  EXPECT_EQ(token->status, 200) << token->body;
  EXPECT_NE(Member(token->body, "refresh_token"), "");

  auto third = Form("/device_authorization", "client_id=" + client);
  // The code was announced with expires_in 600, which is 600,000 ms. Exactly at that moment it
  // already counts as expired.
  now_ += 600'000;
  auto late =
      Form("/token", "device_code=" + http::QueryEscape(Member(third->body, "device_code")) +
                         "&grant_type=" + kDeviceGrant);
  EXPECT_EQ(Member(late->body, "error"), "expired_token");
}

TEST_F(DevServerTest, MemoryServiceNeedsAValidBearerToken) {
  AuthSettings auth;
  // Short enough to step over with the clock; the 60 s become the 60,000 ms used below.
  auth.token_lifetime_s = 60;
  Restart(auth);
  const std::string token = Login();
  // A missing header and an unknown token get the same answer.
  for (const std::string& presented : {std::string(), std::string("wrong")}) {
    auto res = Get("/v1/memories/search?q=x", presented);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(Member(res->body, "error"), "unauthorized");
    EXPECT_NE(Member(res->body, "message"), "");
  }
  // Goes around Get, which writes "Bearer", to show that the scheme name is accepted in lower
  // case.
  EXPECT_EQ(
      client_->Get("/v1/memories/tree", httplib::Headers{{"Authorization", "bearer " + token}})
          ->status,
      200);
  // The last millisecond of the lifetime: 59,999 is still valid, and one more makes 60,000, where
  // the token is refused. It is valid only while its age is below the lifetime.
  now_ += 59'999;
  EXPECT_EQ(Get("/v1/memories/tree", token)->status, 200);
  now_ += 1;
  EXPECT_EQ(Get("/v1/memories/tree", token)->status, 401);
  // Authentication comes before routing.
  EXPECT_EQ(Get("/v1/memories/nothing-here")->status, 401);
}

TEST_F(DevServerTest, StoresAndQueriesMemories) {
  const std::string token = Login();
  auto store = [&](const std::string& body) {
    auto res = Post("/v1/memories", body, token);
    EXPECT_EQ(res->status, 201) << res->body;
    return res->body;
  };
  const std::string first = store(
      R"({"content":"Release NOTES for alpha","paths":["projects/alpha beta","misc"],"tags":["Ship"],)"
      R"("source":"ovl","provenance":"","importance":0.5})");
  // The id differs from run to run, so the answer is compared before and after it. Member order
  // matters, because the comparison is on the raw text.
  EXPECT_TRUE(first.starts_with(R"({"id":"mem_)")) << first;
  EXPECT_TRUE(
      first.ends_with(R"(","content":"Release NOTES for alpha","source":"ovl","provenance":"",)"
                      R"("created_at":"2023-11-14T22:13:20Z","importance":0.5,)"
                      R"("paths":["projects/alpha beta","misc"],"tags":["Ship"]})"))
      << first;
  const std::string id = Member(first, "id");
  // Leaves out the optional members to show what they turn into: provenance becomes null,
  // importance 0 and tags an empty list. The empty provenance sent with the first memory stayed an
  // empty string.
  const std::string second =
      store(R"({"content":"plain","paths":["projects/alpha beta/x","projectsX"]})");
  EXPECT_TRUE(second.ends_with(
      R"("provenance":null,"created_at":"2023-11-14T22:13:20Z",)"
      R"("importance":0,"paths":["projects/alpha beta/x","projectsX"],"tags":[]})"))
      << second;
  // A memory without paths is accepted. Searches find it, but it has no place in the tree.
  store(R"({"content":"ship it","paths":[]})");

  // Despite the name, this returns the contents of the found memories, each followed by ";", in
  // the order they were stored.
  auto ids = [&](const std::string& target) {
    auto res = Get(target, token);
    EXPECT_EQ(res->status, 200) << target;
    return testing::JsonContents(res->body);
  };
  // Matching ignores case: "notes" finds "NOTES".
  EXPECT_EQ(ids("/v1/memories/search?q=notes"), "Release NOTES for alpha;");
  EXPECT_EQ(ids("/v1/memories/search?q=SHIP"), "Release NOTES for alpha;ship it;");  // tag, content
  EXPECT_EQ(ids("/v1/memories/search?q=alpha+beta%2Fx"), "plain;");                  // path
  // An empty query matches all three memories, including the one without paths.
  EXPECT_EQ(ids("/v1/memories/search?q="), "Release NOTES for alpha;plain;ship it;");
  // A path query is exact: the memory at "projects/alpha beta/x" lies below and is left out. For
  // the same reason "projects" alone finds nothing, as no memory is stored right there.
  EXPECT_EQ(ids("/v1/memories/path/projects%2Falpha+beta"), "Release NOTES for alpha;");
  EXPECT_EQ(ids("/v1/memories/path/projects"), "");
  EXPECT_EQ(ids("/v1/memories/subtree/projects"), "Release NOTES for alpha;plain;");
  // Decodes to "projects/alpha beta/". The trailing slash makes no difference, and the memory at
  // the path itself is part of its subtree.
  EXPECT_EQ(ids("/v1/memories/subtree/projects%2Falpha+beta%2F"), "Release NOTES for alpha;plain;");

  auto tree = Get("/v1/memories/tree", token);
  // A count covers the memories at a node or below it, so "projects" has 2 though nothing is
  // stored at it directly. Siblings are sorted by path, a leaf has null children, and "projectsX"
  // is a node of its own rather than a part of "projects".
  EXPECT_EQ(tree->body,
            R"([{"path":"misc","count":1,"children":null},)"
            R"({"path":"projects","count":2,"children":[{"path":"projects/alpha beta","count":2,)"
            R"("children":[{"path":"projects/alpha beta/x","count":1,"children":null}]}]},)"
            R"({"path":"projectsX","count":1,"children":null}])");

  // Link and remove take the id as one escaped path segment.
  auto link =
      Post("/v1/memories/" + http::PathEscape(id) + "/link", R"({"path":"misc/later"})", token);
  EXPECT_EQ(link->status, 200) << link->body;
  EXPECT_EQ(ids("/v1/memories/path/misc%2Flater"), "Release NOTES for alpha;");
  // An unknown id is a 404, while an empty path for a known id is a 400.
  EXPECT_EQ(Post("/v1/memories/mem_none/link", R"({"path":"a"})", token)->status, 404);
  EXPECT_EQ(Post("/v1/memories/" + id + "/link", R"({"path":""})", token)->status, 400);
  EXPECT_EQ(
      client_->Delete("/v1/memories/" + id, httplib::Headers{{"Authorization", "Bearer " + token}})
          ->status,
      200);
  // Deleting is not silently repeatable: the second request for the same id reports not_found.
  auto gone =
      client_->Delete("/v1/memories/" + id, httplib::Headers{{"Authorization", "Bearer " + token}});
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(Member(gone->body, "error"), "not_found");
  EXPECT_NE(Member(gone->body, "message"), "");
  EXPECT_EQ(ids("/v1/memories/search?q=notes"), "");

  // No JSON, no object, no content, and paths that are not a list.
  for (const char* body : {"nope", "[]", R"({"paths":["a"]})", R"({"content":"x","paths":"a"})"}) {
    auto res = Post("/v1/memories", body, token);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(Member(res->body, "error"), "invalid_request") << body;
  }
}

// A path of 100,000 segments: the tree is built without recursion, and the answer stops at
// the depth limit, every node with its whole path and the memories at or below it.
// A store repeated with the same Idempotency-Key within a day gives the memory the first
// made; after a day, or once that memory is removed, it does not.
TEST_F(DevServerTest, IdempotencyKeyStoresOnce) {
  std::string token = Login();
  auto store = [&](const std::string& key) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    // An empty key sends no header, and such stores are never merged: the two calls with "" below
    // give two ids.
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    return client_->Post("/v1/memories", headers, R"({"content":"x"})", "application/json");
  };
  const std::string first = Member(store("k1")->body, "id");
  EXPECT_EQ(Member(store("k1")->body, "id"), first);
  EXPECT_NE(Member(store("k2")->body, "id"), first);
  EXPECT_NE(Member(store("")->body, "id"), Member(store("")->body, "id"));

  now_ += int64_t{24} * 60 * 60 * 1000;  // a day later the key is forgotten
  // The day also outlived the access token, which lasts 3600 s by default, so a new login is
  // needed before storing again.
  token = Login();
  // From here on the key stands for this newer memory.
  const std::string later = Member(store("k1")->body, "id");
  EXPECT_NE(later, first);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  ASSERT_EQ(client_->Delete("/v1/memories/" + later, auth)->status, 200);
  // The key is still remembered but its memory is gone. The answer is a conflict, neither a second
  // memory nor the id of a removed one.
  EXPECT_EQ(store("k1")->status, 409);
}

TEST_F(DevServerTest, TreeOfAVeryDeepPath) {
  std::string deep = "s";
  // Adds "/s" 99,999 times to the first "s", giving 100,000 segments in 199,999 characters.
  for (int i = 1; i < 100'000; ++i) deep += "/s";
  // A store of its own, apart from the server's, so that the nodes and the depth limit can be
  // checked directly.
  MemoryStore store;
  api::StoreRequest request;
  request.content = "deep";
  // The deep path also runs through "s/s", so this memory reaches that node twice. It must still
  // count once there, which the loop below checks.
  request.paths = {deep, "s/s", "t"};
  store.Add(request, "mem_1", "2023-11-14T22:13:20Z");
  request.paths = {"s/x"};
  store.Add(request, "mem_2", "2023-11-14T22:13:20Z");

  const std::vector<api::TreeNode> tree = store.Tree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[1].path, "t");
  EXPECT_EQ(tree[1].count, 1);
  size_t depth = 1;
  // Follows the first child down; "s/s" sorts before "s/x", so this stays on the deep path. A node
  // at depth d has d segments and d - 1 slashes, hence 2d - 1 characters: "s/s/s" at depth 3 has
  // 5. Only the root counts both memories.
  for (const api::TreeNode* node = &tree[0];; ++depth) {
    ASSERT_EQ(node->path.size(), 2 * depth - 1) << depth;
    ASSERT_EQ(node->count, depth == 1 ? 2 : 1) << depth;
    if (!node->children) break;
    ASSERT_FALSE(node->children->empty());
    node = &node->children->front();
  }
  // The loop leaves at the first node without children, before depth is raised again, so depth is
  // that node's own level.
  EXPECT_EQ(depth, MemoryStore::kMaxTreeDepth);
  ASSERT_TRUE(tree[0].children);
  ASSERT_EQ(tree[0].children->size(), 2u);  // s/s, s/x
  EXPECT_EQ(tree[0].children->back().path, "s/x");

  // The same path once more over HTTP, where request parsing and answer encoding have to cope with
  // it too. The count of "s" is 1 here because the server's store holds only this memory.
  const std::string token = Login();
  EXPECT_EQ(
      Post("/v1/memories", R"({"content":"deep","paths":[")" + deep + R"("]})", token)->status,
      201);
  auto answer = Get("/v1/memories/tree", token);
  ASSERT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.starts_with(
      R"([{"path":"s","count":1,"children":[{"path":"s/s","count":1,"children":[)"));
}

TEST_F(DevServerTest, DataFileKeepsClientsAndMemoriesAcrossRestarts) {
  testing::TempDir dir;
  const auto file = dir.path() / "data.json";
  Restart({}, file);
  const std::string client = Register();
  auto token = Exchange(client, CodeOf(Authorize(client, "v")), "v");
  EXPECT_EQ(Post("/v1/memories", R"({"content":"kept","paths":["a"]})",
                 Member(token->body, "access_token"))
                ->status,
            201);
  // Readable and writable by the owner alone.
  EXPECT_EQ(testing::ModeOf(file), 0600u);

  Restart({}, file);
  // The client is still known; tokens are not kept, so it signs in again.
  const std::string again =
      Member(Exchange(client, CodeOf(Authorize(client, "v")), "v")->body, "access_token");
  auto kept = Get("/v1/memories/path/a", again);
  EXPECT_NE(kept->body.find(R"("content":"kept")"), std::string::npos) << kept->body;

  // The server is dropped first, so it no longer uses the path when a directory takes the file's
  // place.
  server_.reset();
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  Options options;
  options.data_file = file;
  // A data file that exists but cannot be read stops the start, instead of giving a server with no
  // data.
  auto refused = Server::Start(options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("reading " + file.string() + ": "))
      << refused.error().message();
}

TEST_F(DevServerTest, TakenPortIsAnError) {
  Options options;
  // The fixture's server is still listening on this port, so the second one cannot bind it.
  options.port = server_->port();
  auto second = Server::Start(options);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().message(),
      "cannot listen on 127.0.0.1:" + std::to_string(server_->port()) + ": address already in use");
}

TEST_F(DevServerTest, LogsOneLinePerRequestWithoutSecrets) {
  const std::string client = Register();
  const std::string location = Authorize(client, "v");
  auto tokens = Exchange(client, CodeOf(location), "v");
  const std::string access = Member(tokens->body, "access_token");
  Get("/v1/memories/search?q=secret+words", access);
  Get("/nowhere");
  // log_ is a plain string that server threads append to, so the server must have stopped before
  // the test reads it.
  server_->Stop();
  // Only method, path and status appear. The query is cut off, which keeps the state and the
  // search words out, and a request that ends in 404 is logged as well.
  EXPECT_EQ(log_,
            "POST /register 201\n"
            "GET /authorize 302\n"
            "POST /token 200\n"
            "GET /v1/memories/search 200\n"
            "GET /nowhere 404\n");
}

TEST(DevServerCommandLineTest, ParsesFlagsAndRefusesOtherHosts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--listen", "127.0.0.1:0"}, ""},
      {{"--listen=127.3.2.1:8080"}, ""},
      {{"--listen", "localhost:1"}, ""},
      {{"--listen", "[::1]:0"}, ""},
      {{"--listen", "0.0.0.0:8080"}, "--listen: refusing to listen on \"0.0.0.0\""},
      {{"--listen", "192.168.1.5:80"}, "--listen: refusing to listen on \"192.168.1.5\""},
      {{"--listen", "example.com:80"}, "--listen: refusing to listen on \"example.com\""},
      {{"--listen", "127.0.0.1"}, "--listen: expected HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "--listen: bad port"},
      {{"--listen", "127.0.0.1:0", "--token-lifetime", "0"}, "--token-lifetime: not a whole"},
      {{"--listen", "127.0.0.1:0", "--device-interval"}, "--device-interval: a value is required"},
      {{"--listen", "127.0.0.1:0", "--no-rotate=yes"}, "--no-rotate: takes no value"},
      {{"--listen", "127.0.0.1:0", "--bogus"}, "unknown argument: --bogus"},
      {{"--data", "x"}, "--listen is required"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCommandLine(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.args[0] << " " << (parsed ? "" : parsed.error().message());
    } else {
      ASSERT_FALSE(parsed) << c.error;
      // Only the start is compared, since a message may go on with details.
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
    }
  }

  // Mixes "--flag value" with "--flag=value" to show that both forms work in one command line.
  auto full = ParseCommandLine({"--listen", "[::1]:8080", "--data", "d.json", "--token-lifetime=5",
                                "--no-rotate", "--device-approve-after", "4", "--device-interval",
                                "3", "--port-file", "p", "--body-dir", "bodies"});
  ASSERT_TRUE(full) << full.error().message();
  // The brackets only separate the IPv6 address from the port and are not part of the host.
  EXPECT_EQ(full->options.host, "::1");
  EXPECT_EQ(full->options.port, 8080);
  EXPECT_EQ(full->options.data_file, "d.json");
  EXPECT_EQ(full->options.auth.token_lifetime_s, 5);
  EXPECT_FALSE(full->options.auth.rotate_refresh_tokens);
  EXPECT_EQ(full->options.auth.device_approve_after, 4);
  EXPECT_EQ(full->options.auth.device_interval_s, 3);
  EXPECT_EQ(full->port_file, "p");
  EXPECT_EQ(full->options.body_dir, "bodies");
}

}  // namespace
}  // namespace ovl::devserver
