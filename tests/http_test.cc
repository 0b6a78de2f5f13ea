/*
 * Drives the HTTP client against servers on loopback ports and checks both ends: what the client
 * returns and what the peer recorded or was able to send. Scripted peers answer by method and
 * path, while raw peers write bytes by hand to produce answers that never end or never arrive.
 * Ports that are held but not listening give dependable connection failures, and environment
 * overrides steer the proxy choice. Error texts are compared closely, since they must name the
 * method and URL without revealing headers or bodies. The last tests cover the loopback server's
 * connection queue and the pure string functions for status lines, escaping and query parsing.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback_server.h"
#include "support/fake_peer.h"
#include "support/temp_env.h"
#include "version/version.h"

namespace ovl::http {
namespace {

using ovl::testing::FakePeer;
using ovl::testing::LoopbackSocket;
using ovl::testing::RawPeer;
using ovl::testing::RecordedRequest;
using ovl::testing::ScopedEnv;
using ovl::testing::ScriptedResponse;

// Leaves the redirect mode and size limit at the defaults of Request; tests that need others set
// them on the result. A missing body is nullopt, distinct from an empty one.
Request MakeRequest(std::string method, std::string url, std::vector<Header> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// A loopback port that refuses connections: bound, so nobody else takes it, but not listening.
LoopbackSocket RefusingPort() {
  // The caller must keep the returned socket alive for the whole test, since holding it is what
  // reserves the port.
  LoopbackSocket port = LoopbackSocket::Bound();
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void.
  EXPECT_TRUE(port.ok());
  return port;
}

TEST(HttpTest, SendsMethodHeadersAndBodyAsGiven) {
  FakePeer peer;
  peer.On("GET", "/v1/memories/search", {200, R"({"ok":true})", {{"X-Answer", "42"}}});
  peer.On("POST", "/v1/memories", {201, R"({"id":"m1"})"});
  ScriptedResponse no_content(204, "");
  no_content.content_type = "";
  // Registered with the escape intact, so the request matches only if the client sends "%2F" as
  // given and does not turn it into a path separator.
  peer.On("DELETE", "/v1/memories/m%2F1", no_content);

  // One client serves all three requests; the comparison of remote ports at the end depends on its
  // reusing the connection.
  Client client;
  auto got = client.Do(MakeRequest("GET", peer.url() + "/v1/memories/search?q=release+notes",
                                   {{"Authorization", "Bearer abc"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true})");
  // Sent as "X-Answer" and looked up in lower case: header names match without regard to case.
  EXPECT_EQ(FindHeader(got->headers, "x-answer"), "42");
  EXPECT_EQ(FindHeader(got->headers, "content-type"), "application/json");

  auto posted =
      client.Do(MakeRequest("POST", peer.url() + "/v1/memories",
                            {{"Content-Type", "application/json"}}, R"({"content":"x"})"));
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->StatusLine(), "201 Created");

  auto deleted = client.Do(MakeRequest("DELETE", peer.url() + "/v1/memories/m%2F1"));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(deleted->body, "");

  const auto requests = peer.Requests();
  // Fatal on purpose, as the lines below index the list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/memories/search");
  EXPECT_EQ(requests[0].query, "q=release+notes");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer abc");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"content":"x"})");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].path, "/v1/memories/m%2F1");
  EXPECT_EQ(requests[2].body, "");
  for (const RecordedRequest& r : requests) {
    // Only what the caller asked for and the agent string: no Expect, no default Accept.
    EXPECT_EQ(r.Header("User-Agent"), "ovr/" + std::string(version::kVersion)) << r.method;
    EXPECT_EQ(r.Header("Expect"), "") << r.method;
    EXPECT_EQ(r.Header("Accept"), "") << r.method;
  }
  // Consecutive requests of one client travel over one connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

// The fields are passed out of order and with reserved characters. The body must come out ordered
// by key, with the space as "+" and the "&" as "%26", so that the value is not split into two
// fields.
TEST(HttpTest, PostFormSendsSortedUrlEncodedBody) {
  FakePeer peer;
  peer.On("POST", "/token", {200, R"({"access_token":"t"})"});
  Client client;
  auto got = client.PostForm(
      peer.url() + "/token",
      {{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}, {"client_id", "cli"}});
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = peer.Requests("POST", "/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "client_id=cli&grant_type=refresh_token&refresh_token=a+b%26c");
}

TEST(HttpTest, LargeBodyIsSentWithoutExpectContinue) {
  FakePeer peer;
  peer.On("POST", "/bulk", {200, "{}"});
  Client client;
  // 3 << 20 is 3,145,728 bytes, large enough for an HTTP library that uses Expect: 100-continue to
  // ask before sending the body. The recorded size shows that all of it arrived.
  const std::string body(3 << 20, 'x');
  auto got = client.Do(MakeRequest("POST", peer.url() + "/bulk", {}, body));
  ASSERT_TRUE(got) << got.error().message();
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), body.size());
  EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST(HttpTest, FollowsRedirectsAndKeepsOnlyTheFinalResponse) {
  FakePeer peer;
  // The relative Location has to be resolved against the request's own URL. The body and the X-Hop
  // header mark this hop, so anything carried over into the final response would show.
  peer.On("GET", "/old", {302, "go away", {{"Location", "/new"}, {"X-Hop", "1"}}});
  peer.On("GET", "/new", {200, "arrived", {{"X-Final", "yes"}}});
  Client client;
  Request request = MakeRequest("GET", peer.url() + "/old");
  request.redirects = Redirects::kSameOrigin;
  auto got = client.Do(request);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "arrived");
  EXPECT_EQ(FindHeader(got->headers, "X-Final"), "yes");
  EXPECT_EQ(FindHeader(got->headers, "X-Hop"), "");
  EXPECT_EQ(FindHeader(got->headers, "Location"), "");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

// Covers both sides of the same-origin rule: redirects that leave the origin become errors or are
// handed back, and those within it are followed with the method and body their status calls for.
TEST(HttpTest, RedirectsFollowOnlyWithinTheOrigin) {
  FakePeer peer;
  FakePeer elsewhere;
  elsewhere.On("POST", "/store", {201, "{}"});
  elsewhere.On("GET", "/store", {200, "{}"});
  const std::string secret = "Bearer secret-token";
  // Each request carries a token and a private body, so following a redirect to the wrong place
  // would deliver both to the other peer.
  auto request = [&](std::string method, std::string path, Redirects redirects) {
    Request r = MakeRequest(std::move(method), peer.url() + path,
                            {{"Authorization", secret}, {"Content-Type", "application/json"}},
                            R"({"content":"private"})");
    r.redirects = redirects;
    return r;
  };
  Client client;

  // Another origin: nothing is sent there, whatever the status; the message names both ends.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // One path per status, because the peer picks its answer by method and path.
    peer.On("POST", "/away" + std::to_string(status),
            {status, "", {{"Location", elsewhere.url() + "/store"}}});
    auto got = client.Do(request("POST", "/away" + std::to_string(status), Redirects::kSameOrigin));
    ASSERT_FALSE(got);
    // Built only to get the status line with its reason phrase, such as "302 Found", for the
    // expected message.
    Response answer;
    answer.status = status;
    EXPECT_EQ(got.error().message(), "POST " + peer.url() + "/away" + std::to_string(status) +
                                         ": redirect to another origin not followed: " +
                                         answer.StatusLine() + " to " + elsewhere.url() + "/store");
    // Not followed at all: the answer comes back as it is.
    auto kept = client.Do(request("POST", "/away" + std::to_string(status), Redirects::kNever));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->status, status);
    EXPECT_EQ(RedirectLocation(*kept), elsewhere.url() + "/store");
  }
  // The same host under another name or port is another origin too.
  peer.On("GET", "/renamed",
          {307, "", {{"Location", "http://localhost:" + std::to_string(peer.port()) + "/x"}}});
  // Only the host name differs here; the port is the peer's own. Origins are compared as written,
  // not by the address they lead to.
  EXPECT_FALSE(client.Do(request("GET", "/renamed", Redirects::kSameOrigin)));
  // Covers all requests so far, under both redirect modes. The peer has working answers for
  // /store, so a followed redirect would have succeeded and been recorded.
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Within the origin: 307 and 308 repeat method, body and headers; 303 (and 301/302 after a
  // POST) continue as a GET without the body.
  peer.On("POST", "/moved", {307, "", {{"Location", "/next"}}});
  // The chain uses a relative Location first and an absolute one second, and passes through both
  // 307 and 308, so the body has to survive two hops.
  peer.On("POST", "/next", {308, "", {{"Location", peer.url() + "/final"}}});
  peer.On("POST", "/final", {201, "stored"});
  auto kept = client.Do(request("POST", "/moved", Redirects::kSameOrigin));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->body, "stored");
  auto finals = peer.Requests("POST", "/final");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].body, R"({"content":"private"})");
  EXPECT_EQ(finals[0].Header("Authorization"), secret);

  peer.On("POST", "/see", {303, "", {{"Location", "/result"}}});
  peer.On("GET", "/result", {200, "seen"});
  auto seen = client.Do(request("POST", "/see", Redirects::kSameOrigin));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->body, "seen");
  const auto results = peer.Requests("GET", "/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, "");
  // The header described the body, so it has to go when the body does.
  EXPECT_EQ(results[0].Header("Content-Type"), "");

  // A loop ends after a few hops.
  peer.On("GET", "/loop", {302, "", {{"Location", "/loop"}}});
  auto looped = client.Do(request("GET", "/loop", Redirects::kSameOrigin));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(),
            "GET " + peer.url() + "/loop: too many redirects (more than 5)");
  // The first request plus the five permitted redirects make six; the sixth redirect answer causes
  // the error and is not followed.
  EXPECT_EQ(peer.Requests("GET", "/loop").size(), 6u);
}

TEST(HttpTest, OversizedAnswersFailWithoutBeingRead) {
  // An endless chunked body, an announced body far over the limit that never comes, and
  // endless header lines.
  std::atomic<size_t> sent = 0;
  // The handler counts while the test thread reads, hence the atomic. The counter is declared
  // before the peer so that it outlives it.
  RawPeer endless([&](RawPeer::Socket fd) {
    RawPeer::ReadHead(fd);
    if (!RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // Chunk sizes are written in hexadecimal: "10000" announces 0x10000 = 65,536 bytes, the length
    // of the string that follows. The loop ends when sending fails, which happens once the client
    // has closed the connection.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (RawPeer::SendAll(fd, chunk)) sent += chunk.size();
  });
  RawPeer announced([](RawPeer::Socket fd) {
    RawPeer::ReadHead(fd);
    // Announces 2^31 bytes but sends two and then holds the connection open, so the client can
    // fail in time only by judging the Content-Length header.
    RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx");
    RawPeer::ReadUntilClosed(fd);
  });
  RawPeer headers([](RawPeer::Socket fd) {
    RawPeer::ReadHead(fd);
    if (!RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
    // The blank line that ends the headers is never sent. Each line adds 1,010 bytes, so the limit
    // has to apply to headers as well as to the body.
    while (RawPeer::SendAll(fd, "X-More: " + std::string(1000, 'h') + "\r\n")) {
    }
  });
  // The time limit is far above what the failures take: one that waited would time out.
  Client client(std::chrono::seconds(20));
  // All three peers must lead to the same message, whichever part of the answer was too large.
  for (const std::string& url : {endless.url(), announced.url(), headers.url()}) {
    SCOPED_TRACE(url);
    auto got = client.Do(MakeRequest("GET", url + "/big"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "GET " + url + "/big: response too large");
  }
  // What the client took is bounded by the limit; the kernel's buffers hold the rest.
  EXPECT_LT(sent.load(), size_t{64} << 20);

  // The limit counts the body's bytes: exactly the limit is taken, one more is not.
  FakePeer peer;
  peer.On("GET", "/exact", {200, std::string(1000, 'a')});
  peer.On("GET", "/over", {200, std::string(1001, 'a')});
  Request exact = MakeRequest("GET", peer.url() + "/exact");
  // A small limit set on the request itself lets the boundary be tested to the byte: 1000 passes
  // and 1001 fails.
  exact.max_response_bytes = 1000;
  auto fits = client.Do(exact);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 1000u);
  Request over = MakeRequest("GET", peer.url() + "/over");
  over.max_response_bytes = 1000;
  auto too_large = client.Do(over);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "GET " + peer.url() + "/over: response too large");
}

TEST(HttpTest, TimeOutFailsWithMethodUrlAndReason) {
  FakePeer peer;
  // Sleeps for five times the client's limit of 200 ms, so the client gives up well before an
  // answer is ready.
  peer.OnHandler("GET", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ScriptedResponse{};
  });
  Client client(std::chrono::milliseconds(200));
  auto got = client.Do(MakeRequest("GET", peer.url() + "/slow"));
  ASSERT_FALSE(got);
  // Only the start and the words "timed out" are fixed; the text between them may carry details
  // such as the elapsed time.
  EXPECT_TRUE(got.error().message().starts_with("GET " + peer.url() + "/slow: "))
      << got.error().message();
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST(HttpTest, RefusedConnectionFailsWithoutSecrets) {
  // Must stay in scope until the request has failed, or another process could take the port and
  // answer.
  const LoopbackSocket refusing = RefusingPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/token";
  Client client;
  auto got = client.Do(
      MakeRequest("POST", url, {{"Authorization", "Bearer secret-token"}}, "code=secret-code"));
  ASSERT_FALSE(got);
  const std::string& message = got.error().message();
  EXPECT_TRUE(message.starts_with("POST " + url + ": Failed to connect to 127.0.0.1 port " +
                                  std::to_string(refusing.port())))
      << message;
  EXPECT_NE(message.find("Couldn't connect to server"), std::string::npos) << message;
  // Both the header and the body contain "secret" while the URL does not, so one search covers the
  // two.
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST(HttpTest, LoopbackIsNeverProxied) {
  const LoopbackSocket proxy = RefusingPort();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The proxy refuses connections, so a request sent through it would fail; success shows the
  // client went straight to the peer.
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  // Names an unrelated host, so the environment does not exempt loopback addresses and the client
  // has to do that itself.
  ScopedEnv no_proxy("no_proxy", "example.com");
  FakePeer peer;
  peer.On("GET", "/direct", {200, "{}"});
  Client client;
  auto got = client.Do(MakeRequest("GET", peer.url() + "/direct"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
}

TEST(HttpTest, NoLoopbackAddressGoesThroughAProxy) {
  // Unlike the test above, this proxy works and records requests, so one sent to it by mistake
  // would leave a trace.
  FakePeer proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  // Both spellings are emptied so that an exemption in the environment of whoever runs the tests
  // cannot hide a request that would have used the proxy.
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  // Nothing listens on this port, so a direct attempt fails and an answer could only have come
  // from the proxy.
  const LoopbackSocket closed = RefusingPort();
  const std::string port = std::to_string(closed.port());
  Client client;
  for (const std::string host : {"127.0.0.2", "127.255.255.254", "localhost", "[::1]"}) {
    auto got = client.Do(MakeRequest("GET", "http://" + host + ":" + port + "/x",
                                     {{"Authorization", "Bearer secret-token"}}));
    // gtest evaluates the streamed text only when the check fails, so got->status is read only if
    // there is a response.
    EXPECT_FALSE(got) << host << " answered " << got->status;
  }
  EXPECT_TRUE(proxy.Requests().empty());
  // Other hosts do use it.
  auto proxied = client.Do(MakeRequest("GET", "http://proxied.invalid/x"));
  // Names under .invalid are reserved and do not resolve, so any answer at all means the proxy was
  // used. This also shows that the proxy setting was in effect for the loopback cases above.
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// A burst of connections (a browser's, or strangers') waits in the loopback server's queue
// until its accept loop takes them, rather than being refused or left unanswered after the
// first few.
TEST(LoopbackServerTest, BurstOfConnectionsWaitsInTheQueue) {
  httplib::Server server;
  // Port 0 lets the system choose a free port, which Bind returns. Connections can queue from here
  // on, although nothing accepts them yet.
  const auto port = loopback::Bind(server, "127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  std::vector<LoopbackSocket> burst;
  // The sockets are kept in `burst` so that all of them stay open together. Stopping at the first
  // failure costs one two-second wait instead of one for each remaining connection.
  for (int i = 0; i < 32; ++i) {
    burst.push_back(LoopbackSocket::Connected(*port, std::chrono::seconds(2)));
    if (!burst.back().ok()) break;
  }
  EXPECT_EQ(burst.size(), 32u);
  // The count alone is not enough: a failure on the 32nd attempt also leaves 32 entries.
  EXPECT_TRUE(burst.back().ok()) << "connection " << burst.size() << " was not taken";
  // The accept loop runs and stops, which closes the listening socket.
  std::thread serving = loopback::Serve(server);
  server.stop();
  // Needed before `serving` goes out of scope, since destroying a joinable std::thread terminates
  // the program.
  serving.join();
}

TEST(HttpTest, ReasonPhrasesAndStatusLine) {
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
  // A code without a known phrase gives an empty string, and the status line is then the bare
  // number with no trailing space.
  EXPECT_EQ(ReasonPhrase(599), "");
  EXPECT_EQ(ReasonPhrase(0), "");
  Response response;
  response.status = 400;
  EXPECT_EQ(response.StatusLine(), "400 Bad Request");
  response.status = 599;
  EXPECT_EQ(response.StatusLine(), "599");
}

TEST(HttpTest, Escaping) {
  struct Case {
    std::string_view input, query, path;
  };
  // The two encodings differ only in the space, "+" against "%20". Both escape "/", so a name
  // containing one stays a single path segment, and both work on bytes: é is C3 A9 in UTF-8 and
  // becomes two escapes.
  const Case cases[] = {
      {"release notes", "release+notes", "release%20notes"},
      {"projects/alpha beta", "projects%2Falpha+beta", "projects%2Falpha%20beta"},
      {"& =", "%26+%3D", "%26%20%3D"},
      {"é", "%C3%A9", "%C3%A9"},
      {"~-._AZaz09", "~-._AZaz09", "~-._AZaz09"},
      {"a+b%", "a%2Bb%25", "a%2Bb%25"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.input), c.query) << c.input;
    EXPECT_EQ(PathEscape(c.input), c.path) << c.input;
  }
  // The key "b" appears twice with its values in descending order: sorting goes by key alone, and
  // equal keys keep the order in which they were given.
  EXPECT_EQ(EncodeForm({{"scope", "memory"}, {"b", "2"}, {"a", "x y"}, {"b", "1"}}),
            "a=x+y&b=2&b=1&scope=memory");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(HttpTest, ParseQuery) {
  // Malformed escapes stay as text, the empty part in "&&" gives no pair, and "flag" and "e=" both
  // get an empty value. Repeated keys are all kept, and "a=2=3" splits at the first "=" only.
  const Form expected = {{"code", "a b"}, {"state", "s/1"}, {"bad", "%zz%4"}, {"flag", ""},
                         {"e", ""},       {"a", "1"},       {"a", "2=3"}};
  EXPECT_EQ(ParseQuery("code=a+b&state=s%2F1&bad=%zz%4&&flag&e=&a=1&a=2=3"), expected);
  EXPECT_TRUE(ParseQuery("").empty());
}

}  // namespace
}  // namespace ovl::http
