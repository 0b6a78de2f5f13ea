// The HTTP client against a TLS server with a private CA. The server is OpenSSL's, through
// the HTTP library; the Windows build has neither, so this file is part of the Linux tests
// only (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/loopback_server.h"
#include "support/temp_env.h"

namespace ovl::http {
namespace {

using ovl::testing::ScopedEnv;

Request MakeRequest(std::string method, std::string url, std::vector<Header> headers = {}) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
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

}  // namespace
}  // namespace ovl::http
