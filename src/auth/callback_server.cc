#include "auth/callback_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/encoding.h"
#include "net/loopback_module.h"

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

  // Returns once there is a report or `deadline` has passed.
  void WaitUntil(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return report_.has_value(); });
  }

  // The report, or nullopt when there was none; once the server has stopped.
  std::optional<Result<std::string>> Take() {
    std::lock_guard lock(mutex_);
    return std::move(report_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> report_;
};

// What the server's callbacks share with the waiting step.
struct Waiting {
  const std::string& path;
  const std::string& expected_state;
  std::chrono::milliseconds wait;  // from the moment the server is serving
  const std::function<void()>& serving;
  CallbackReport report;
};

std::string_view ViewOf(OvrText text) { return std::string_view(text.data, text.size); }

// Answers one request to the callback server and reports what it carried. Only a request
// with the expected state can end the login: anything else may come from any local program
// or page, so it is refused (400) and the wait goes on. Runs on the server's threads, called
// from C: nothing may be thrown from here.
void HandleCallback(void* context, const OvrRequest* request, OvrResponse* response) {
  try {
    Waiting& waiting = *static_cast<Waiting*>(context);
    const auto param = [request](const char* name) {
      return ViewOf(request->param(request, name));
    };
    CallbackAnswer answer = AnswerCallback(ViewOf(request->path), param("code"), param("state"),
                                           param("error"), waiting.path, waiting.expected_state);
    if (answer.report) waiting.report.Put(std::move(*answer.report));
    response->answer(response, answer.status, kTextPlain,
                     OvrText{answer.body.data(), answer.body.size()});
  } catch (...) {
    // Only an allocation failure gets here: this request is answered 500, the wait goes on.
  }
}

// Called from C once the server is serving: nothing may be thrown from here.
void WaitForReport(void* context) {
  Waiting& waiting = *static_cast<Waiting*>(context);
  const SteadyTime deadline = std::chrono::steady_clock::now() + waiting.wait;
  try {
    if (waiting.serving) waiting.serving();
  } catch (...) {
    // A notice that could not be given does not end the wait.
  }
  try {
    waiting.report.WaitUntil(deadline);
  } catch (...) {
    // The wait ends; the report, if any came, is still taken below.
  }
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
                                    std::chrono::milliseconds wait,
                                    const std::function<void()>& serving) {
  auto target = ParseRedirectURI(redirect_uri);
  if (!target) return Fail(target.error());
  if (!target->port) return Fail("listen tcp " + target->address + ": missing port in address");

  auto serve = loopback::OpenLoopbackModule();
  if (!serve) return Wrap("loading the callback server", serve.error());

  Waiting waiting{target->path, expected_state, wait, serving, {}};
  const OvrServeOptions options{
      .host = target->host.c_str(),
      .port = *target->port,
      .workers = kWorkers,
      .per_connection_ms = std::chrono::milliseconds(kPerConnection).count(),
      .handle = &HandleCallback,
      .wait = &WaitForReport,
      .context = &waiting,
  };
  char error[256] = "";
  if ((*serve)(&options, error, sizeof error) != 0) {
    return Fail("listen tcp " + target->address + ": " + error);
  }
  auto taken = waiting.report.Take();
  if (!taken) return Fail("timeout waiting for authentication");
  return std::move(*taken);
}

}  // namespace ovl::auth
