#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/loopback_server.h"
#include "support/fake_peer.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"
#include "version/version.h"

namespace ovl::http {
namespace {

using ovl::testing::FakePeer;
using ovl::testing::RawPeer;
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
    // Only what the caller asked for and the agent string: no Expect, no default Accept.
    EXPECT_EQ(r.Header("User-Agent"), "ovr/" + std::string(version::kVersion)) << r.method;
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

TEST(HttpTest, RedirectsFollowOnlyWithinTheOrigin) {
  FakePeer peer;
  FakePeer elsewhere;
  elsewhere.On("POST", "/store", {201, "{}"});
  elsewhere.On("GET", "/store", {200, "{}"});
  const std::string secret = "Bearer secret-token";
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
    peer.On("POST", "/away" + std::to_string(status),
            {status, "", {{"Location", elsewhere.url() + "/store"}}});
    auto got = client.Do(request("POST", "/away" + std::to_string(status), Redirects::kSameOrigin));
    ASSERT_FALSE(got);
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
  EXPECT_FALSE(client.Do(request("GET", "/renamed", Redirects::kSameOrigin)));
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Within the origin: 307 and 308 repeat method, body and headers; 303 (and 301/302 after a
  // POST) continue as a GET without the body.
  peer.On("POST", "/moved", {307, "", {{"Location", "/next"}}});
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
  EXPECT_EQ(results[0].Header("Content-Type"), "");

  // A loop ends after a few hops.
  peer.On("GET", "/loop", {302, "", {{"Location", "/loop"}}});
  auto looped = client.Do(request("GET", "/loop", Redirects::kSameOrigin));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(),
            "GET " + peer.url() + "/loop: too many redirects (more than 5)");
  EXPECT_EQ(peer.Requests("GET", "/loop").size(), 6u);
}

TEST(HttpTest, OversizedAnswersFailWithoutBeingRead) {
  // An endless chunked body, an announced body far over the limit that never comes, and
  // endless header lines.
  std::atomic<size_t> sent = 0;
  RawPeer endless([&](int fd) {
    RawPeer::ReadHead(fd);
    if (!RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (RawPeer::SendAll(fd, chunk)) sent += chunk.size();
  });
  RawPeer announced([](int fd) {
    RawPeer::ReadHead(fd);
    RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  RawPeer headers([](int fd) {
    RawPeer::ReadHead(fd);
    if (!RawPeer::SendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
    while (RawPeer::SendAll(fd, "X-More: " + std::string(1000, 'h') + "\r\n")) {
    }
  });
  // The time limit is far above what the failures take: one that waited would time out.
  Client client(std::chrono::seconds(20));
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

TEST(HttpTest, NoLoopbackAddressGoesThroughAProxy) {
  FakePeer proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  RefusingPort closed;
  const std::string port = std::to_string(closed.port());
  Client client;
  for (const std::string host : {"127.0.0.2", "127.255.255.254", "localhost", "[::1]"}) {
    auto got = client.Do(MakeRequest("GET", "http://" + host + ":" + port + "/x",
                                     {{"Authorization", "Bearer secret-token"}}));
    EXPECT_FALSE(got) << host << " answered " << got->status;
  }
  EXPECT_TRUE(proxy.Requests().empty());
  // Other hosts do use it.
  auto proxied = client.Do(MakeRequest("GET", "http://proxied.invalid/x"));
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// A private CA for 127.0.0.1, and a TLS server that presents its certificate.
class TlsPeer {
 public:
  explicit TlsPeer(const std::filesystem::path& dir) : dir_(dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ovr test CA"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    // The bundle, and a directory in OpenSSL's hashed layout.
    std::filesystem::create_directories(ca_dir());
    char hashed[16];
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    for (const auto& path : {ca_file(), ca_dir() / hashed}) {
      FILE* f = std::fopen(path.c_str(), "w");
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    FILE* f = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);

    server_ = std::make_unique<httplib::SSLServer>(ca_file().c_str(), key_file().c_str());
    server_->Get("/.*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/insecure") {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:" + req.get_header_value("X-Port") + "/x");
        return;
      }
      res.set_content("secure", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = loopback::Serve(*server_);
  }
  ~TlsPeer() {
    server_->stop();
    thread_.join();
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path ca_dir() const { return dir_ / "certs"; }
  std::filesystem::path key_file() const { return dir_ / "key.pem"; }
  int port() const { return port_; }
  // Handshakes completed, and how many of them resumed an earlier session.
  long handshakes() const { return SSL_CTX_sess_accept_good(server_->ssl_context()); }
  long resumed() const { return SSL_CTX_sess_hits(server_->ssl_context()); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpTest, TrustedCertificatesComeFromTheEnvironment) {
  ovl::testing::TempDir dir;
  TlsPeer peer(dir.path());
  const std::string port = std::to_string(peer.port());
  const std::string url = "https://127.0.0.1:" + port + "/page";
  auto fetch = [&](Client& client, const std::string& address) {
    return client.Do(MakeRequest("GET", address, {{"X-Port", port}}));
  };
  // Only what each case names counts.
  ScopedEnv no_bundle("CURL_CA_BUNDLE", "");
  ScopedEnv no_file("SSL_CERT_FILE", "");
  ScopedEnv no_dir("SSL_CERT_DIR", "");
  {
    // The system's CAs do not know the private one.
    Client client(std::chrono::seconds(20));
    auto got = fetch(client, url);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos)
        << got.error().message();
  }
  for (const auto& [name, value] :
       {std::pair{"SSL_CERT_FILE", peer.ca_file()}, std::pair{"CURL_CA_BUNDLE", peer.ca_file()},
        std::pair{"SSL_CERT_DIR", peer.ca_dir()}}) {
    SCOPED_TRACE(name);
    ScopedEnv trusted(name, value.c_str());
    Client client(std::chrono::seconds(20));  // reads the variables when it is made
    auto got = fetch(client, url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "secure");
    // The host name is still checked: the certificate names 127.0.0.1 only.
    auto renamed = fetch(client, "https://localhost:" + port + "/page");
    ASSERT_FALSE(renamed);
    // And https never leads to http, not even on the same host and port.
    Request insecure =
        MakeRequest("GET", "https://127.0.0.1:" + port + "/insecure", {{"X-Port", port}});
    insecure.redirects = Redirects::kSameOrigin;
    auto downgraded = client.Do(insecure);
    ASSERT_FALSE(downgraded);
    EXPECT_NE(downgraded.error().message().find(": redirect to another origin not followed: "
                                                "302 Found to http://127.0.0.1:" +
                                                port + "/x"),
              std::string::npos)
        << downgraded.error().message();
  }
}

// Clients given one SharedSession resume the TLS session the first one made, also from other
// threads, and clients that start together wait for it; clients without one each make a
// full handshake.
TEST(HttpTest, SharedSessionResumesTls) {
  ovl::testing::TempDir dir;
  TlsPeer peer(dir.path());
  ScopedEnv trusted("CURL_CA_BUNDLE", peer.ca_file().c_str());
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/page";
  constexpr int kClients = 8;
  struct Case {
    const char* name;
    bool shared, together;
    long full;  // full handshakes expected
  };
  const Case cases[] = {{"shared, one after another", true, false, 1},
                        {"shared, together", true, true, 1},
                        {"not shared", false, true, kClients}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long handshakes_before = peer.handshakes();
    const long resumed_before = peer.resumed();
    auto session = c.shared ? std::make_shared<SharedSession>() : nullptr;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(std::chrono::seconds(20)));
      if (session) clients.back()->ShareSession(session);
    }
    std::vector<std::optional<std::string>> failures(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        auto got = clients[i]->Do(MakeRequest("GET", url));
        if (!got) failures[i] = got.error().message();
      });
      if (!c.together) {
        threads.back().join();
        threads.pop_back();
      }
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, std::nullopt);
    clients.clear();  // their connections close
    const long handshakes = peer.handshakes() - handshakes_before;
    const long full = handshakes - (peer.resumed() - resumed_before);
    EXPECT_EQ(handshakes, kClients);
    EXPECT_EQ(full, c.full);
  }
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
