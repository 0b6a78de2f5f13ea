#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/fake_peer.h"
#include "support/run_ovr.h"

namespace ovl::http {
namespace {

using ovl::testing::FakePeer;
using ovl::testing::RecordedRequest;
using ovl::testing::ScriptedResponse;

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
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(::bind(fd_, sa, len), 0);
    EXPECT_EQ(::getsockname(fd_, sa, &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpTest, SendsMethodHeadersAndBodyAsGiven) {
  FakePeer peer;
  peer.On("GET", "/v1/memories/search", {200, R"({"ok":true})", {{"X-Answer", "42"}}});
  peer.On("POST", "/v1/memories", {201, R"({"id":"m1"})"});
  ScriptedResponse no_content(204, "");
  no_content.content_type = "";
  peer.On("DELETE", "/v1/memories/m%2F1", no_content);

  Client client;
  auto got = client.Do(MakeRequest("GET", peer.url() + "/v1/memories/search?q=release+notes",
                                   {{"Authorization", "Bearer abc"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true})");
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
    // Only what the caller asked for: no agent string, no Expect, no default Accept.
    EXPECT_EQ(r.Header("User-Agent"), "") << r.method;
    EXPECT_EQ(r.Header("Expect"), "") << r.method;
    EXPECT_EQ(r.Header("Accept"), "") << r.method;
  }
  // Consecutive requests of one client travel over one connection.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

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
  peer.On("GET", "/old", {302, "go away", {{"Location", "/new"}, {"X-Hop", "1"}}});
  peer.On("GET", "/new", {200, "arrived", {{"X-Final", "yes"}}});
  Client client;
  auto got = client.Do(MakeRequest("GET", peer.url() + "/old"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "arrived");
  EXPECT_EQ(FindHeader(got->headers, "X-Final"), "yes");
  EXPECT_EQ(FindHeader(got->headers, "X-Hop"), "");
  EXPECT_EQ(FindHeader(got->headers, "Location"), "");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

TEST(HttpTest, TimeOutFailsWithMethodUrlAndReason) {
  FakePeer peer;
  peer.OnHandler("GET", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return ScriptedResponse{};
  });
  Client client(std::chrono::milliseconds(200));
  auto got = client.Do(MakeRequest("GET", peer.url() + "/slow"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("GET " + peer.url() + "/slow: "))
      << got.error().message();
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST(HttpTest, RefusedConnectionFailsWithoutSecrets) {
  RefusingPort refusing;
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
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

TEST(HttpTest, LoopbackIsNeverProxied) {
  RefusingPort proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", "example.com");
  FakePeer peer;
  peer.On("GET", "/direct", {200, "{}"});
  Client client;
  auto got = client.Do(MakeRequest("GET", peer.url() + "/direct"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
}

TEST(HttpTest, ReasonPhrasesAndStatusLine) {
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(418), "I'm a teapot");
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
  EXPECT_EQ(EncodeForm({{"scope", "memory"}, {"b", "2"}, {"a", "x y"}, {"b", "1"}}),
            "a=x+y&b=2&b=1&scope=memory");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(HttpTest, ParseQuery) {
  const Form expected = {{"code", "a b"}, {"state", "s/1"}, {"bad", "%zz%4"}, {"flag", ""},
                         {"e", ""},       {"a", "1"},       {"a", "2=3"}};
  EXPECT_EQ(ParseQuery("code=a+b&state=s%2F1&bad=%zz%4&&flag&e=&a=1&a=2=3"), expected);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(HttpTest, RunOvrCapturesOutputAndExitStatus) {
  ovl::testing::OvrEnv env;
  const auto result = env.Run({"version"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("0.4.1 (commit: ")) << result.out;
  EXPECT_TRUE(result.out.ends_with(")\n")) << result.out;
  EXPECT_FALSE(std::filesystem::exists(env.config_dir()));

  const auto failed = env.Run({"no-such-command"});
  EXPECT_EQ(failed.exit_code, 1);

  // A started program: lines as they come, then everything once it has exited.
  auto process = env.Start({"version"});
  const auto line = process->ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line + "\n", result.out);
  EXPECT_EQ(process->ReadLine(std::chrono::seconds(30)), std::nullopt);
  const auto waited = process->Wait();
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_EQ(waited.out, result.out);
}

}  // namespace
}  // namespace ovl::http
