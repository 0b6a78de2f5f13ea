#include "auth/callback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/loopback_server.h"

namespace ovl::auth {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kCallbackSuccess = "Authentication successful! You can close this window.";
constexpr const char* kCallbackNoCode = "Error: No authorization code. You can close this window.";
constexpr const char* kCallbackStateMismatch = "Error: State mismatch. You can close this window.";

// Connections served at once: far more than a browser opens, so a few slow or idle
// connections from elsewhere cannot keep the browser's request waiting.
constexpr size_t kWorkers = 64;
// Time one connection has to send its request and take the answer.
constexpr std::chrono::seconds kPerConnection{5};

// Carries the callback's report from the server's handler threads to the waiting step. The
// first report (only requests with the expected state make one) decides the wait; a later one finds
// the slot taken and is given up at once, so no handler ever blocks on it (its browser still gets
// its answer).
class CallbackReport {
 public:
  void Put(Result<std::string> report) {
    {
      std::lock_guard lock(mutex_);
      if (report_) return;
      report_ = std::move(report);
    }
    ready_.notify_all();
  }

  // The report, or nullopt once `deadline` has passed without one.
  std::optional<Result<std::string>> WaitUntil(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return report_.has_value(); });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> report_;
};

// Answers one request to the callback server and reports what it carried. Only a request
// with the expected state can end the login: anything else may come from any local program
// or page, so it is refused (400) and the wait goes on.
void HandleCallback(const httplib::Request& req, httplib::Response& res, const std::string& path,
                    const std::string& expected_state, CallbackReport& report) {
  // First values; httplib keeps repeated parameters in arrival order.
  CallbackAnswer answer =
      AnswerCallback(req.path, req.get_param_value("code"), req.get_param_value("state"),
                     req.get_param_value("error"), path, expected_state);
  if (answer.report) report.Put(std::move(*answer.report));
  res.status = answer.status;
  res.set_content(answer.body, kTextPlain);
}

}  // namespace

CallbackAnswer AnswerCallback(std::string_view request_path, std::string_view code,
                              std::string_view state, std::string_view error, std::string_view path,
                              std::string_view expected_state) {
  CallbackAnswer answer;
  if (request_path != path) {
    answer.status = 404;
    answer.body = kNotFound;
    return answer;
  }
  if (state != expected_state) {
    answer.status = 400;
    answer.body = kCallbackStateMismatch;
    return answer;
  }
  if (!error.empty()) {
    answer.report = Fail("oauth error: " + std::string(error));
    answer.body = "Error: " + std::string(error) + ". You can close this window.";
  } else if (code.empty()) {
    answer.report = Fail("no code in callback");
    answer.body = kCallbackNoCode;
  } else {
    answer.report = std::string(code);
    answer.body = kCallbackSuccess;
  }
  return answer;
}

Result<CallbackTarget> ParseRedirectURI(const std::string& uri) {
  const auto fail = [&](const std::string& why) { return Fail("parse \"" + uri + "\": " + why); };
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return fail("not an absolute http URL");
  if (!encoding::EqualsIgnoreCaseASCII(uri.substr(0, scheme_end), "http")) {
    return fail("scheme must be http");
  }

  const size_t authority_start = scheme_end + 3;
  const size_t authority_end = uri.find_first_of("/?#", authority_start);
  std::string authority = uri.substr(authority_start, authority_end - authority_start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  CallbackTarget target;
  target.address = authority;
  std::optional<std::string> port;  // the text after the host's colon, when there is one
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    target.host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (rest.starts_with(':')) {
      port = rest.substr(1);
    } else if (!rest.empty()) {
      return fail("invalid character after host");
    }
  } else {
    const size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty()) return fail("missing host");
  if (port) {
    if (port->empty() || port->size() > 5 ||
        !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(*port) > 65535) {
      return fail("invalid port \":" + *port + "\" after host");
    }
    target.port = std::stoi(*port);
  }

  const std::string raw_path =
      authority_end == std::string::npos
          ? ""
          : uri.substr(authority_end, uri.find_first_of("?#", authority_end) - authority_end);
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      target.path += raw_path[i];
      continue;
    }
    const int high = i + 2 < raw_path.size() ? encoding::HexDigitValue(raw_path[i + 1]) : -1;
    const int low = i + 2 < raw_path.size() ? encoding::HexDigitValue(raw_path[i + 2]) : -1;
    if (high < 0 || low < 0) return fail("invalid URL escape \"" + raw_path.substr(i, 3) + "\"");
    target.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return target;
}

Result<std::string> WaitForCallback(const std::string& redirect_uri,
                                    const std::string& expected_state,
                                    std::chrono::milliseconds wait) {
  auto target = ParseRedirectURI(redirect_uri);
  if (!target) return Fail(target.error());
  if (!target->port) return Fail("listen tcp " + target->address + ": missing port in address");

  CallbackReport report;
  const std::unique_ptr<httplib::Server> server_owner =
      loopback::NewOneShotServer(kWorkers, kPerConnection);
  httplib::Server& server = *server_owner;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    HandleCallback(req, res, target->path, expected_state, report);
    return httplib::Server::HandlerResponse::Handled;
  });
  if (auto bound = loopback::Bind(server, target->host, *target->port); !bound) {
    return Wrap("listen tcp " + target->address, std::move(bound).error());
  }

  const SteadyTime deadline = std::chrono::steady_clock::now() + wait;
  std::thread serving = loopback::Serve(server);
  const auto taken = report.WaitUntil(deadline);
  // Joining the thread waits for every running handler.
  server.stop();
  serving.join();

  if (!taken) return Fail("timeout waiting for authentication");
  return *taken;
}

}  // namespace ovl::auth
