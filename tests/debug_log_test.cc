/*
 * Checks that secrets are masked in logged URLs and form bodies, and that lines are written only
 * while a sink is set. The exchanges are built by hand and passed to LogExchange, so nothing goes
 * over the network. A string stream collects the lines, and the text is examined after ScopedSink
 * has gone out of scope.
 */
#include "net/debug_log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/http.h"

namespace ovl::debug {
namespace {

TEST(DebugLogTest, RedactsSecretValuesOnly) {
  struct Case {
    std::string url, want;
  };
  // Parameter names match whatever their case and after decoding (%5F is an underscore), yet they
  // are printed as they were sent. User info and a fragment are masked whole, while a parameter
  // without a value stays.
  const Case cases[] = {
      {"https://api.example/v1/memories/search?q=release+notes",
       "https://api.example/v1/memories/search?q=release+notes"},
      {"https://auth.example/cb?code=abc&state=xyz&scope=memory",
       "https://auth.example/cb?code=<redacted>&state=<redacted>&scope=memory"},
      {"https://auth.example/x?Access_Token=t1&refresh%5Ftoken=t2&flag",
       "https://auth.example/x?Access_Token=<redacted>&refresh%5Ftoken=<redacted>&flag"},
      {"https://user:pw@auth.example/token", "https://<redacted>@auth.example/token"},
      {"https://auth.example/done#access_token=t", "https://auth.example/done#<redacted>"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
  EXPECT_EQ(RedactForm("client_id=c&code_verifier=v&device_code=d&grant_type=g&client_secret=s"),
            "client_id=c&code_verifier=<redacted>&device_code=<redacted>&grant_type=g&"
            "client_secret=<redacted>");
}

TEST(DebugLogTest, OneLinePerExchangeOnlyWhileASinkIsSet) {
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:1/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // This body is 60 bytes and the response body 27; the expected lines below quote both sizes, so
  // a change here must be carried over.
  request.body = "grant_type=refresh_token&refresh_token=SECRET-R&scope=memory";
  http::Response response;
  response.status = 200;
  response.body = R"({"access_token":"SECRET-A"})";
  const auto started = std::chrono::steady_clock::now();

  std::ostringstream out;
  LogExchange(request, &response, {}, started);  // no sink: nothing
  EXPECT_FALSE(Enabled());
  {
    ScopedSink sink(out);
    EXPECT_TRUE(Enabled());
    LogExchange(request, &response, {}, started);
    // A null response marks a failed exchange, and the text gives the reason.
    LogExchange(request, nullptr, "Connection refused", started);
    Log("token: still valid");
  }
  EXPECT_FALSE(Enabled());
  Log("after the sink");
  const std::string text = out.str();
  // The comparison stops before the elapsed time, which differs from run to run.
  EXPECT_TRUE(
      text.starts_with("debug: http: POST http://127.0.0.1:1/token -> 200 OK, 60 bytes "
                       "sent, 27 bytes received, "))
      << text;
  EXPECT_NE(text.find(" ms; form: grant_type=refresh_token&refresh_token=<redacted>&scope="
                      "memory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("debug: http: POST http://127.0.0.1:1/token -> failed (Connection "
                      "refused), 60 bytes sent, "),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("debug: token: still valid\n")) << text;
  // SECRET-R was in the form and SECRET-A in the response body, of which only the size is logged.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
}  // namespace ovl::debug
