#include "cli/login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "platform/clock.h"
#include "platform/sha256.h"
#include "platform/socket.h"
#include "support/fake_peer.h"
#include "support/temp_env.h"

namespace ovl::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::ScriptedResponse;
using testing::Slurp;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kTokenAnswer =
    R"({"access_token":"secret-access","refresh_token":"secret-refresh","token_type":"Bearer","expires_in":3600})";
constexpr const char* kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Output written by the login on its thread while the test, acting as the browser, reads it.
class SharedOutput : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  // The first `n` complete lines, waiting up to 10 s for them; fewer on time-out.
  std::vector<std::string> WaitForLines(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] {
      return std::count(text_.begin(), text_.end(), '\n') >= static_cast<long>(n);
    });
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; lines.size() < n && std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Binds a loopback TCP socket to `port` (0: any), as a listener would, and closes it again:
// the bound port, or -1 when it is taken.
int BindLoopback(int port) { return testing::LoopbackSocket::Bound(port).port(); }

// base64url without padding, written here so that the challenge is checked by other code
// than the program's.
std::string Base64URL(const unsigned char* bytes, size_t size) {
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kBase64URL[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kBase64URL[(bits << (6 - held)) & 63];
  return out;
}

std::string Base64URLOfSHA256(const std::string& text) {
  const auto digest = crypto::Sha256(text);
  EXPECT_TRUE(digest) << digest.error().message();
  return digest ? Base64URL(digest->data(), digest->size()) : "";
}

// The query of an address as (key, raw value) pairs, in order.
std::vector<std::pair<std::string, std::string>> RawQuery(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in(address.substr(address.find('?') + 1));
  for (std::string part; std::getline(in, part, '&');) {
    const size_t eq = part.find('=');
    pairs.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
  }
  return pairs;
}

std::string Value(const http::Form& form, const std::string& key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "<absent>";
}

class LoginTest : public ::testing::Test {
 protected:
  LoginTest()
      : port_(BindLoopback(0)), out_(&output_), ctx_{out_, err_, false, nullptr, nullptr, nullptr} {
    auto c = std::make_unique<config::Config>(config::DefaultConfig());
    c->auth_url = peer_.url();
    c->client_id = "test client";
    c->redirect_uri = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    c->token_file = token_path().string();
    ctx_.tokens = std::make_unique<token::Manager>(*c, [] { return kNow; });
    ctx_.config = std::move(c);
    settings_.callback_wait = 20s;  // a broken test ends instead of waiting five minutes
  }

  std::filesystem::path token_path() const { return dir_.path() / "token.json"; }

  // Starts the browser login on its own thread and returns the authorization address it
  // printed ("" when it printed none).
  std::string StartBrowserLogin() {
    output_.Clear();
    login_ = std::async(std::launch::async, [this] { return RunBrowserFlow(ctx_, settings_); });
    const auto lines = output_.WaitForLines(4);
    return lines.size() == 4 ? lines[2] : "";
  }
  Status FinishLogin() {
    if (login_.wait_for(30s) != std::future_status::ready) return Fail("login did not end");
    return login_.get();
  }
  // Acts as the browser: a GET to the callback server. The address is printed just before
  // the server starts listening, so a refused connection is tried again for a while.
  http::Response Browse(const std::string& target) {
    http::Client browser(10s);
    const http::Request request{
        "GET", "http://127.0.0.1:" + std::to_string(port_) + target, {{"Connection", "close"}}, {}};
    auto r = browser.Do(request);
    for (int i = 0;
         i < 500 && !r && r.error().message().find("Couldn't connect") != std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      r = browser.Do(request);
    }
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::Response{};
  }
  // A browser login whose callback carries `query`: the browser's answer and the result.
  std::pair<http::Response, Status> LoginWithCallback(const std::string& query) {
    const std::string address = StartBrowserLogin();
    std::string state;
    for (const auto& [k, v] : http::ParseQuery(address.substr(address.find('?') + 1))) {
      if (k == "state") state = v;
    }
    std::string q = query;
    if (const size_t at = q.find("STATE"); at != std::string::npos) q.replace(at, 5, state);
    http::Response answer = Browse("/callback?" + q);
    return {answer, FinishLogin()};
  }

  TempDir dir_;
  FakePeer peer_;
  int port_;
  SharedOutput output_;
  std::ostream out_;
  std::ostringstream err_;
  Context ctx_;
  LoginSettings settings_;
  std::future<Status> login_;
};

TEST_F(LoginTest, BrowserLoginSucceeds) {
  peer_.On("POST", "/token", {200, kTokenAnswer});
  ctx_.tokens->Set(token::Token{"old-access", "old-refresh", "Bearer", 3600, kNow});

  const std::string address = StartBrowserLogin();
  ASSERT_TRUE(address.starts_with(peer_.url() + "/authorize?")) << address;
  const auto query = RawQuery(address);
  ASSERT_EQ(query.size(), 6u) << address;
  const std::vector<std::string> keys = {"response_type",         "client_id",
                                         "redirect_uri",          "code_challenge",
                                         "code_challenge_method", "state"};
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(query[i].first, keys[i]);
  EXPECT_EQ(query[0].second, "code");
  EXPECT_EQ(query[1].second, "test+client");
  EXPECT_EQ(query[2].second, "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) + "%2Fcallback");
  EXPECT_EQ(query[4].second, "S256");
  const std::string challenge = query[3].second;
  const std::string state = query[5].second;
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(state.find_first_not_of(kBase64URL), std::string::npos) << state;

  // Other paths are not the callback: they are refused and the login keeps waiting.
  for (const std::string path : {"/favicon.ico", "/callback/", "/"}) {
    const http::Response other = Browse(path + "?code=c&state=" + state);
    EXPECT_EQ(other.status, 404) << path;
    EXPECT_EQ(other.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(login_.wait_for(0s), std::future_status::timeout);

  // The path is compared decoded, and only the first state counts.
  const http::Response answer = Browse("/%63allback?code=the-code&state=" + state + "&state=other");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Authentication successful! You can close this window.");
  EXPECT_EQ(http::FindHeader(answer.headers, "Content-Type"), "text/plain; charset=utf-8");
  const Status done = FinishLogin();
  ASSERT_TRUE(done) << done.error().message();

  const auto requests = peer_.Requests("POST", "/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const http::Form form = http::ParseQuery(requests[0].body);
  const std::string verifier = Value(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of(kBase64URL), std::string::npos) << verifier;
  EXPECT_EQ(Base64URLOfSHA256(verifier), challenge);
  EXPECT_EQ(requests[0].body, "client_id=test+client&code=the-code&code_verifier=" + verifier +
                                  "&grant_type=authorization_code&redirect_uri=" + query[2].second +
                                  "&scope=memory");

  const std::string expires_at = FormatRFC3339Local(kNow + 3600);
  EXPECT_EQ(output_.Text(),
            "Opening browser for authentication...\n"
            "If browser doesn't open, visit:\n" +
                address +
                "\n(Browser open not implemented, please visit URL manually)\n"
                "Got authorization code, exchanging for tokens...\n"
                "Successfully authenticated!\n"
                "{\n  \"data\": {\n    \"expires_at\": \"" +
                expires_at + "\",\n    \"logged_in\": true\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(
      Slurp(token_path()),
      "{\n  \"access_token\": \"secret-access\",\n  \"refresh_token\": \"secret-refresh\",\n"
      "  \"token_type\": \"Bearer\",\n  \"expires_in\": 3600,\n  \"obtained_at\": 1700000000\n}");
  if (testing::AccessListsKept()) {
    EXPECT_TRUE(testing::OnlyOwnerMayAccess(token_path()));
  }
  EXPECT_EQ((*ctx_.tokens->Get())->access_token, "secret-access");
  EXPECT_EQ(BindLoopback(port_), port_) << "the callback port is free again";
}

TEST_F(LoginTest, CallbackReportsEndTheWait) {
  struct Case {
    std::string query;  // STATE stands for the expected state
    std::string answer, message;
  } cases[] = {
      {"error=access_denied&error_description=no&code=c&state=STATE",
       "Error: access_denied. You can close this window.",
       "waiting for callback: oauth error: access_denied"},
      {"state=STATE", "Error: No authorization code. You can close this window.",
       "waiting for callback: no code in callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto [answer, result] = LoginWithCallback(c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(token_path()));
}

// Any local program or page can reach the callback server: only a request with the login's
// own state may end the wait.
TEST_F(LoginTest, CallbacksWithoutTheStateAreRefusedAndTheLoginGoesOn) {
  peer_.On("POST", "/token", {200, kTokenAnswer});
  const std::string address = StartBrowserLogin();
  std::string state;
  for (const auto& [k, v] : http::ParseQuery(address.substr(address.find('?') + 1))) {
    if (k == "state") state = v;
  }
  ASSERT_EQ(state.size(), 22u) << address;
  const std::vector<std::string> strangers = {"error=x",
                                              "code=c",
                                              "code=c&code=d",
                                              "code=c&state=" + state + "x",
                                              "error=access_denied&state=other",
                                              "code=c&state=other&state=" + state,
                                              "code=c&state="};
  for (const std::string& query : strangers) {
    SCOPED_TRACE(query);
    const http::Response refused = Browse("/callback?" + query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Error: State mismatch. You can close this window.");
    EXPECT_EQ(login_.wait_for(0s), std::future_status::timeout);
  }
  const http::Response answer = Browse("/callback?code=the-code&state=" + state);
  EXPECT_EQ(answer.body, "Authentication successful! You can close this window.");
  const Status done = FinishLogin();
  ASSERT_TRUE(done) << done.error().message();
  const auto requests = peer_.Requests("POST", "/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("&code=the-code&"), std::string::npos) << requests[0].body;
}

// Twenty connections that trickle a request byte by byte hold no worker the browser needs.
TEST_F(LoginTest, SlowConnectionsDoNotDelayTheCallback) {
  peer_.On("POST", "/token", {200, kTokenAnswer});
  const std::string address = StartBrowserLogin();
  std::string state;
  for (const auto& [k, v] : http::ParseQuery(address.substr(address.find('?') + 1))) {
    if (k == "state") state = v;
  }
  Browse("/favicon.ico");  // the server is listening from here on

  std::vector<testing::LoopbackSocket> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(testing::LoopbackSocket::Connected(port_));
    ASSERT_TRUE(slow.back().ok());
    ASSERT_EQ(sockets::Send(slow.back().id(), "G", 1), 1);
  }
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    while (!done) {
      for (const auto& socket : slow) sockets::Send(socket.id(), "E", 1);
      std::this_thread::sleep_for(100ms);
    }
  });

  // A request that leaves the server running is answered while every slow connection is
  // still open (nothing to read: neither an answer nor the end of the stream), so it did
  // not wait for one of them to end.
  const http::Response refused = Browse("/callback?code=c&state=other");
  size_t still_open = 0;
  for (const auto& socket : slow) {
    if (sockets::WaitReady(socket.id(), sockets::Direction::kRead, 0ms) ==
        sockets::Readiness::kNotYet) {
      ++still_open;
    }
  }
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(still_open, slow.size());
  const http::Response answer = Browse("/callback?code=c&state=" + state);
  done = true;
  trickle.join();
  EXPECT_EQ(answer.body, "Authentication successful! You can close this window.");
  const Status result = FinishLogin();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(LoginTest, CallbackServerThatCannotListenFailsAtOnce) {
  FakePeer occupant;
  struct Case {
    std::string redirect_uri, message;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(occupant.port()) + "/callback",
       "waiting for callback: listen tcp 127.0.0.1:" + std::to_string(occupant.port()) +
           ": address already in use"},
      {"http://127.0.0.1/callback",
       "waiting for callback: listen tcp 127.0.0.1: missing port in address"},
      {"http://127.0.0.1:99999/callback",
       "waiting for callback: parse \"http://127.0.0.1:99999/callback\": invalid port \":99999\" "
       "after host"},
      {"127.0.0.1:8788",
       "waiting for callback: parse \"127.0.0.1:8788\": not an absolute http URL"},
  };
  settings_.callback_wait = 60s;  // a failure that waited would show as the timeout message
  for (const Case& c : cases) {
    ctx_.config->redirect_uri = c.redirect_uri;
    const Status result = RunBrowserFlow(ctx_, settings_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(occupant.Requests().empty());
}

TEST_F(LoginTest, NoCallbackTimesOutAndFreesThePort) {
  settings_.callback_wait = 200ms;
  const Status result = RunBrowserFlow(ctx_, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "waiting for callback: timeout waiting for authentication");
  EXPECT_EQ(BindLoopback(port_), port_);
}

TEST_F(LoginTest, TokenExchangeFailures) {
  struct Case {
    ScriptedResponse answer;
    std::string message;
  } cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"code expired"})"},
       "exchanging code: token exchange failed: code expired"},
      {{400, R"({"error":"invalid_grant"})"},
       "exchanging code: token exchange failed: 400 Bad Request"},
      {{500, "<html><body>oops</body></html>"},
       "exchanging code: token exchange failed: 500 Internal Server Error"},
      {{200, "<html>"}, "exchanging code: "},  // followed by the JSON reader's message
      {{200, "{}"}, "exchanging code: token response has no access_token"},
      {{200, R"({"access_token":"","refresh_token":"r"})"},
       "exchanging code: token response has no access_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FakePeer server;
    server.On("POST", "/token", c.answer);
    ctx_.config->auth_url = server.url();
    const auto [answer, result] = LoginWithCallback("code=c&state=STATE");
    EXPECT_EQ(answer.body, "Authentication successful! You can close this window.");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(token_path()));
}

// The device flow on a clock that moves only when the flow waits, so polling times are exact.
class DeviceLoginTest : public LoginTest {
 protected:
  DeviceLoginTest() {
    settings_.now = [this] { return kStart + std::chrono::milliseconds(elapsed_ms_.load()); };
    settings_.sleep_until = [this](SteadyTime t) {
      const int64_t target =
          std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count();
      if (target > elapsed_ms_) elapsed_ms_ = target;
    };
    peer_.OnHandler("POST", "/device_authorization", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return device_answer_;
    });
    peer_.OnHandler("POST", "/token", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      poll_seconds_.push_back(elapsed_ms_ / 1000.0);
      elapsed_ms_ += poll_ms_;  // the time the poll takes until its answer arrives
      return polls_[std::min(poll_seconds_.size(), polls_.size()) - 1];
    });
  }

  // The answers of the next login: its device authorization, then its polls in turn.
  void Script(ScriptedResponse device, std::vector<ScriptedResponse> polls) {
    std::lock_guard lock(mutex_);
    device_answer_ = std::move(device);
    polls_ = std::move(polls);
    poll_seconds_.clear();
  }
  std::vector<double> PollSeconds() {
    std::lock_guard lock(mutex_);
    return poll_seconds_;
  }

  const SteadyTime kStart = SteadyTime{} + 1000h;
  std::atomic<int64_t> elapsed_ms_ = 0;
  std::atomic<int64_t> poll_ms_ = 0;
  std::mutex mutex_;
  ScriptedResponse device_answer_;
  std::vector<ScriptedResponse> polls_;  // answers in turn, the last one repeating
  std::vector<double> poll_seconds_;
};

TEST_F(DeviceLoginTest, PollsUntilAnAnswerEndsTheLogin) {
  const ScriptedResponse pending{400, R"({"error":"authorization_pending"})"};
  const ScriptedResponse token{200, kTokenAnswer};
  struct Case {
    std::string name, intervals;  // the device answer's "expires_in" and "interval" members
    std::vector<ScriptedResponse> polls;
    std::string message;  // empty: the login succeeds
    std::vector<double> poll_seconds;
  } cases[] = {
      {"pending then token",
       R"("expires_in":60,"interval":2)",
       {pending, pending, token},
       "",
       {2.1, 4.2, 6.3}},
      {"slow_down adds 5 s for good",
       R"("expires_in":60,"interval":1)",
       {{400, R"({"error":"slow_down"})"}, pending, token},
       "",
       {1.1, 7.22, 13.34}},
      {"503 mentioning authorization_pending",
       R"("expires_in":60,"interval":1)",
       {{503, "upstream: authorization_pending"}, token},
       "",
       {1.1, 2.2}},
      {"400 whose code holds authorization_pending in a longer text",
       R"("expires_in":60,"interval":1)",
       {{400, R"({"error":"proxy.authorization_pending.retry"})"}, token},
       "",
       {1.1, 2.2}},
      {"400 that is not JSON but mentions authorization_pending",
       R"("expires_in":60,"interval":1)",
       {{400, "<p>authorization_pending</p>"}, token},
       "",
       {1.1, 2.2}},
      {"code holding slow_down in a longer text ends the login",
       R"("expires_in":60,"interval":1)",
       {{400, R"({"error":"slow_down_please"})"}, token},
       "slow_down_please",
       {1.1}},
      {"other error code, default interval",
       R"("expires_in":60)",
       {{400, R"({"error":"access_denied"})"}},
       "access_denied",
       {5.1}},
      {"negative interval",
       R"("expires_in":60,"interval":-3)",
       {{400, R"({"error":"expired_token"})"}},
       "expired_token",
       {5.1}},
      {"400 that is not JSON",
       R"("expires_in":60,"interval":1)",
       {{400, "<html>bad</html>"}},
       "token request failed: <html>bad</html>",
       {1.1}},
      {"400 with an empty error",
       R"("expires_in":60,"interval":1)",
       {{400, R"({"error":""})"}},
       R"(token request failed: {"error":""})",
       {1.1}},
      {"pending until the deadline",
       R"("expires_in":3,"interval":2)",
       {pending},
       "timeout waiting for authorization",
       {2.1}},
      {"codes that expire at once",
       R"("expires_in":0,"interval":1)",
       {token},
       "timeout waiting for authorization",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({200, R"({"device_code":"dc","user_code":"U","verification_uri":"https://v",)" +
                     c.intervals + "}"},
           c.polls);
    elapsed_ms_ = 0;
    std::filesystem::remove(token_path());

    const Status result = RunDeviceFlow(ctx_, settings_);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message();
      EXPECT_TRUE(std::filesystem::exists(token_path()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_FALSE(std::filesystem::exists(token_path()));
    }
    EXPECT_EQ(PollSeconds(), c.poll_seconds);
  }
}

// Waits that end late must not make the next poll early: each poll goes out at least the
// interval and its margin after the previous answer, also after slow_down has lengthened it.
TEST_F(DeviceLoginTest, PollsAreSpacedFromTheirSendTimes) {
  int sleeps = 0;
  settings_.sleep_until = [this, &sleeps](SteadyTime t) {
    // Every other wait ends 300 ms late.
    const int64_t late = sleeps++ % 2 == 0 ? 300 : 0;
    const int64_t target =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count() + late;
    if (target > elapsed_ms_) elapsed_ms_ = target;
  };
  const ScriptedResponse pending{400, R"({"error":"authorization_pending"})"};
  Script({200, R"({"device_code":"dc","user_code":"U","expires_in":60,"interval":1})"},
         {{400, R"({"error":"slow_down"})"}, pending, pending, {200, kTokenAnswer}});
  const Status result = RunDeviceFlow(ctx_, settings_);
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<double> expected = {1.4, 7.52, 13.94, 20.06};
  const std::vector<double> polls = PollSeconds();
  ASSERT_EQ(polls.size(), expected.size());
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_NEAR(polls[i], expected[i], 1e-9) << i;
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 6.12 - 1e-9) << i;
}

// A server that enforces the interval strictly measures it between the polls it receives:
// a poll that goes out one interval after the previous one was SENT arrives early by the
// previous answer's travel time and earns a second slow_down. Each poll therefore waits the
// interval plus a margin (2 %, at least 100 ms) after the previous ANSWER arrived; the
// deadline still stops the polling, and wins a tie.
TEST_F(DeviceLoginTest, PollsWaitTheIntervalAfterEachAnswerPlusAMargin) {
  const ScriptedResponse pending{400, R"({"error":"authorization_pending"})"};
  const ScriptedResponse token{200, kTokenAnswer};
  struct Case {
    std::string name, intervals;  // the device answer's "expires_in" and "interval" members
    int64_t poll_ms;              // how long each poll takes until its answer arrives
    std::vector<ScriptedResponse> polls;
    std::string message;  // empty: the login succeeds
    std::vector<double> poll_seconds;
  } cases[] = {
      {"slow answers",
       R"("expires_in":60,"interval":2)",
       700,
       {pending, pending, token},
       "",
       {2.1, 4.9, 7.7}},
      {"slow_down, then 2 % of the longer interval",
       R"("expires_in":60,"interval":5)",
       300,
       {{400, R"({"error":"slow_down"})"}, pending, token},
       "",
       {5.1, 15.6, 26.1}},
      {"2 % of a long interval",
       R"("expires_in":600,"interval":60)",
       0,
       {pending, token},
       "",
       {61.2, 122.4}},
      {"deadline before the second poll",
       R"("expires_in":4,"interval":2)",
       0,
       {pending},
       "timeout waiting for authorization",
       {2.1}},
      {"poll due exactly at the deadline",
       R"("expires_in":3,"interval":1)",
       800,
       {pending},
       "timeout waiting for authorization",
       {1.1}},
      {"answer after the deadline still counts",
       R"("expires_in":3,"interval":2)",
       2000,
       {token},
       "",
       {2.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({200, R"({"device_code":"dc","user_code":"U",)" + c.intervals + "}"}, c.polls);
    elapsed_ms_ = 0;
    poll_ms_ = c.poll_ms;
    std::filesystem::remove(token_path());

    const Status result = RunDeviceFlow(ctx_, settings_);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
    const std::vector<double> polls = PollSeconds();
    ASSERT_EQ(polls.size(), c.poll_seconds.size());
    for (size_t i = 0; i < polls.size(); ++i) EXPECT_NEAR(polls[i], c.poll_seconds[i], 1e-9) << i;
  }
  poll_ms_ = 0;
}

// The device code and the authorization code stay with the authorization server: its
// redirects are not followed, to another origin or its own.
TEST_F(DeviceLoginTest, RedirectsFromTheTokenEndpointAreNotFollowed) {
  FakePeer elsewhere;
  for (const int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    http::Response redirect;
    redirect.status = status;
    Script({200, R"({"device_code":"secret-dc","user_code":"U","expires_in":60,"interval":1})"},
           {{status, "", {{"Location", elsewhere.url() + "/token"}}}});
    const Status result = RunDeviceFlow(ctx_, settings_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "POST " + peer_.url() + "/token: redirect not followed: " + redirect.StatusLine() +
                  " to " + elsewhere.url() + "/token");
  }
  peer_.OnHandler("POST", "/token", [](const testing::RecordedRequest&) {
    return ScriptedResponse{307, "", {{"Location", "/token2"}}};
  });
  const auto [answer, result] = LoginWithCallback("code=secret-code&state=STATE");
  EXPECT_EQ(answer.body, "Authentication successful! You can close this window.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exchanging code: POST " + peer_.url() +
                                          "/token: redirect not followed: 307 Temporary "
                                          "Redirect to /token2");
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(peer_.Requests("POST", "/token2").empty());
  EXPECT_FALSE(std::filesystem::exists(token_path()));
}

TEST_F(DeviceLoginTest, PrintsTheBlockAndSendsTheForms) {
  Script(
      {200,
       R"({"device_code":"secret-dc","user_code":"ABCD-EFGH","verification_uri":"https://auth/device",)"
       R"("verification_uri_complete":"https://auth/device?u=ABCD-EFGH","expires_in":60,"interval":1})"},
      {{200, kTokenAnswer}});
  ASSERT_TRUE(RunDeviceFlow(ctx_, settings_));
  EXPECT_EQ(output_.Text(),
            "Device Login\n\nUser code: ABCD-EFGH\n\n"
            "Visit this URL to authenticate: https://auth/device?u=ABCD-EFGH\n\n"
            "Waiting for authorization...\n"
            "(Browser open not implemented, please visit URL manually)\n"
            "Successfully authenticated!\n"
            "{\n  \"data\": {\n    \"expires_at\": \"" +
                FormatRFC3339Local(kNow + 3600) +
                "\",\n    \"logged_in\": true\n  },\n  \"success\": true\n}\n");
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target(), "/device_authorization");
  EXPECT_EQ(requests[0].body, "client_id=test+client&scope=memory");
  EXPECT_EQ(requests[1].body,
            "client_id=test+client&device_code=secret-dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
            "3Agrant-type%3Adevice_code");
  for (const auto& r : requests)
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");

  // Without the complete address the line shows verification_uri; --human ends with the expiry.
  ctx_.human = true;
  Script(
      {200,
       R"({"device_code":"secret-dc","user_code":"U","verification_uri":"https://auth/device","expires_in":60})"},
      {{200, kTokenAnswer}});
  const size_t before = output_.Text().size();
  ASSERT_TRUE(RunDeviceFlow(ctx_, settings_));
  const std::string second = output_.Text().substr(before);
  EXPECT_NE(second.find("\nVisit this URL to authenticate: https://auth/device\n"),
            std::string::npos)
      << second;
  EXPECT_TRUE(second.ends_with(
      "Successfully authenticated!\nToken expires at: " + FormatRFC3339Local(kNow + 3600) + "\n"))
      << second;
  EXPECT_EQ(output_.Text().find("secret"), std::string::npos);
}

TEST_F(DeviceLoginTest, DeviceAuthorizationFailures) {
  Script({401, "nope"}, {});
  Status result = RunDeviceFlow(ctx_, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "device authorization failed: nope");

  ctx_.config->auth_url = "http://127.0.0.1:" + std::to_string(port_);  // nothing listens there
  result = RunDeviceFlow(ctx_, settings_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("requesting device code: "))
      << result.error().message();
  EXPECT_EQ(output_.Text(), "");
  EXPECT_TRUE(PollSeconds().empty());
}

// expires_in 4 with interval 2: one poll (at 2 s and its margin); the next would fall due at
// or after the expiry, and the expiry wins: no poll goes out with expired codes, so a token
// it might have brought is never asked for.
TEST_F(DeviceLoginTest, TheDeadlineWinsATieWithThePoll) {
  Script({200, R"({"device_code":"dc","user_code":"U","expires_in":4,"interval":2})"},
         {{400, R"({"error":"authorization_pending"})"}, {200, kTokenAnswer}});
  const Status result = RunDeviceFlow(ctx_, settings_);
  EXPECT_EQ(PollSeconds(), std::vector<double>{2.1});
  EXPECT_EQ(elapsed_ms_.load(), 4000);  // it waited for the expiry itself
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timeout waiting for authorization");
  EXPECT_FALSE(std::filesystem::exists(token_path()));
}

}  // namespace
}  // namespace ovl::cli
