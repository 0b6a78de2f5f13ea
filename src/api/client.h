#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "config/config.h"
#include "net/http.h"
#include "token/token.h"

namespace ovl::api {

using http::kRequestTimeout;

// Largest answer taken from the memory service for a request without a larger body.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// The memory service's error: the reason phrase of the status and the service's message.
// Its text is "<Code>: <Message>".
struct APIError {
  std::string code;
  std::string message;
  std::string details;      // raw JSON; never filled
  int status = 0;           // the HTTP status of the answer
  std::string retry_after;  // the answer's Retry-After header, when it had one
  std::string Error() const { return code + ": " + message; }
};

// The service client: sends authenticated requests to the memory service, refreshing the
// token when it is about to expire and once after an HTTP 401.
class Client {
 public:
  // `config` and `tokens` must outlive the client. `timeout` and `max_answer_bytes` are for
  // tests; the program always uses kRequestTimeout and kMaxAnswerBytes.
  Client(const config::Config& config, token::Manager& tokens,
         std::chrono::milliseconds timeout = kRequestTimeout,
         size_t max_answer_bytes = kMaxAnswerBytes);

  // GET /v1/memories/tree (200).
  Result<std::optional<std::vector<TreeNode>>> Tree();
  // GET /v1/memories/search?q=<query> (200).
  Result<std::optional<std::vector<Memory>>> Search(std::string_view query);
  // GET /v1/memories/path/<path> (200).
  Result<std::optional<std::vector<Memory>>> Fetch(std::string_view path);
  // GET /v1/memories/subtree/<path> (200).
  Result<std::optional<std::vector<Memory>>> Subtree(std::string_view path);
  // The same requests with each record given to `visit`, only once the whole answer is
  // known to decode (nothing is visited when the request or the answer fails), and without
  // keeping a decoded copy of a large answer beside its text.
  Status Tree(TreeVisitor& visit);
  Status Search(std::string_view query, MemoryVisitor& visit);
  Status Fetch(std::string_view path, MemoryVisitor& visit);
  Status Subtree(std::string_view path, MemoryVisitor& visit);
  // Fetch with each memory given to `visit` as the answer arrives (see MemoryListReader),
  // so that a large answer is never held whole; the limits of every request hold. Memories
  // may be visited before a failure (a time-out, a cut or malformed answer): the visits count
  // only when this succeeds.
  Status FetchEach(std::string_view path, MemoryVisitor& visit);
  // Which texts of an answer's memory a caller keeps: all, or the id alone (an import,
  // which records the id; the answer is checked the same either way).
  enum class Keep { kAll, kId };
  // POST /v1/memories (201): the stored memory. A non-empty `idempotency_key` is sent as
  // the Idempotency-Key header: a service that honours it answers a repeated key with the
  // memory the first request made instead of making a second one.
  Result<Memory> Store(const StoreRequest& request, std::string_view idempotency_key = {},
                       Keep keep = Keep::kAll);
  // The same with the request already written (WriteStoreBody): a caller that writes its
  // bodies ahead, on another thread, leaves the thread that sends them only the sending.
  Result<Memory> StoreWritten(std::string_view body, std::string_view idempotency_key = {},
                              Keep keep = Keep::kAll);
  // POST /v1/memories/<id>/link (200).
  Status Link(std::string_view id, std::string_view path);
  // DELETE /v1/memories/<id> (200).
  Status Remove(std::string_view id);

  // Sends `method` to BaseURL + `path` with the bearer token, the `extra` headers and, when
  // given, the compact JSON `body`. The answer may be as large as the client's limit
  // (kMaxAnswerBytes), or twice the body when that is more: a service may echo what it
  // stored, and a stored memory must not be reported as a failure. Refreshes first when the token
  // needs it; after a 401 refreshes once (or takes the token another run has just saved) and sends
  // the same request again. Returns the last response whatever its status. Refresh failures after a
  // 401 read "token expired, refresh failed: ..."; see token::Manager::Refresh for the others.
  // `body_pieces`, when set, takes the body of a 200 answer as it arrives (see
  // http::Request::body_pieces).
  Result<http::Response> DoRequest(std::string_view method, std::string_view path,
                                   std::optional<std::string> body,
                                   std::vector<http::Header> extra = {},
                                   std::function<bool(std::string_view)> body_pieces = {});
  // Fails with "not logged in" when there is no usable token; refreshes an expired one that
  // has a refresh token through token::Manager::Refresh ("refreshing token: ...", "saving
  // refreshed token: ..." when the new token could not be kept, so nothing was sent).
  Status EnsureValidToken();
  // One refresh at auth_url + "/token"; neither keeps nor saves the result.
  Result<token::Token> RefreshToken(const token::Token& current);

  const std::string& BaseURL() const { return base_url_; }
  // Whether a token is held (usable or not): without one every request fails with "not
  // logged in" before anything is sent.
  bool LoggedIn() { return token_mgr_.IsLoggedIn(); }

  // Requests (refreshes included) under way or to come end soon after `*cancel` becomes
  // true, failing with "...: cancelled"; see http::Client::SetCancel.
  void SetCancel(const std::atomic<bool>* cancel) { http_client_.SetCancel(cancel); }

  // The client's requests (to the service and for refreshes) share TLS sessions and
  // resolved names with the other clients given the same `session`; see
  // http::SharedSession. Not to be called while a request is under way.
  void ShareSession(std::shared_ptr<http::SharedSession> session) {
    http_client_.ShareSession(std::move(session));
  }

 private:
  // GET `path`: the answer when its status is 200, else the service's error.
  Result<http::Response> GetList(std::string_view path);
  Status VisitList(std::string_view path, MemoryVisitor& visit);

  http::Client http_client_;
  size_t max_answer_bytes_;
  const config::Config& config_;
  token::Manager& token_mgr_;
  std::string base_url_;
};

// The APIError for a failed response: Message is the service's "message", else its
// "error", else the whole body; Code the reason phrase. The APIError rides on the Error.
Error ParseError(const http::Response& response);

// NewClient(config, tokens): the client of one run.
inline std::unique_ptr<Client> NewClient(const config::Config& config, token::Manager& tokens) {
  return std::make_unique<Client>(config, tokens);
}

}  // namespace ovl::api
