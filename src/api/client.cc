#include "api/client.h"

#include "auth/grants.h"
#include "base/clock.h"
#include "base/debug_log.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ovl::api {

namespace {

template <class T>
std::string Compact(const T& record) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  Write(w, record);
  return body;
}

// Decodes a success body into a list (null gives an absent list).
template <class T>
Result<std::optional<std::vector<T>>> DecodeList(const http::Response& response) {
  auto doc = json::ParseFirstValue(response.body);
  if (!doc) return Fail(doc.error());
  std::optional<std::vector<T>> out;
  OVL_TRY(Read(doc->root(), out));
  return out;
}

}  // namespace

Error ParseError(const http::Response& response) {
  APIError api_error;
  api_error.code = std::string(http::ReasonPhrase(response.status));
  // The body must be one JSON object with text members; otherwise it is shown as it is.
  struct ErrorBody {
    std::string error, message;
  };
  static constexpr json::Field<ErrorBody> kFields[] = {
      json::Bind<&ErrorBody::error>("error"),
      json::Bind<&ErrorBody::message>("message"),
  };
  ErrorBody body;
  bool parsed = false;
  if (auto doc = json::ParseWhole(response.body); doc) {
    parsed = json::DecodeRecord<ErrorBody>(doc->root(), "error body", kFields, body).has_value();
  }
  if (parsed && (!body.error.empty() || !body.message.empty())) {
    api_error.message = !body.message.empty() ? body.message : body.error;
  } else {
    api_error.message = response.body;
  }
  std::string text = api_error.Error();
  return Error(std::move(text), std::move(api_error));
}

Client::Client(const config::Config& config, token::Manager& tokens,
               std::chrono::milliseconds timeout)
    : http_client_(timeout), config_(config), token_mgr_(tokens), base_url_(config.resource_url) {}

Result<token::Token> Client::RefreshToken(const token::Token& current) {
  auto decoded = auth::RefreshGrant(http_client_, config_, current.refresh_token);
  if (!decoded) return Fail(decoded.error());
  auto fresh = token::FromResponse(*decoded, token_mgr_.Now());
  // A server that does not rotate refresh tokens leaves the member out; keep the one we
  // have, or the next expiry would log the user out.
  if (fresh.refresh_token.empty()) fresh.refresh_token = current.refresh_token;
  return fresh;
}

Status Client::EnsureValidToken() {
  if (!token_mgr_.IsLoggedIn()) {
    debug::Log("token: no access token held; not logged in");
    return Fail("not logged in");
  }
  if (debug::Enabled()) {
    auto held = token_mgr_.Get();
    const std::optional<int64_t> expires =
        held && *held ? (*held)->ExpiresAt() : std::optional<int64_t>();
    debug::Log("token: expires at " + FormatRFC3339Local(expires) + "; " +
               (token_mgr_.NeedsRefresh() ? "expired or within 300 s of it, refreshing"
                                          : (held && *held && (*held)->IsExpired(token_mgr_.Now())
                                                 ? "expired, but no refresh token to renew it"
                                                 : "still valid, no refresh")));
  }
  if (!token_mgr_.NeedsRefresh()) return {};
  return token_mgr_.Refresh([&](const token::Token& current) -> Result<token::Token> {
    auto fresh = RefreshToken(current);
    if (!fresh) return Wrap("refreshing token", fresh.error());
    return fresh;
  });
}

Result<http::Response> Client::DoRequest(std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body) {
  OVL_TRY(EnsureValidToken());
  auto current = token_mgr_.Get();
  if (!current) return Fail(current.error());
  if (!*current) return Fail("not logged in");

  http::Request request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + current->value().access_token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  auto response = http_client_.Do(request);
  if (!response) return Fail(response.error());
  if (response->status != 401) return response;
  debug::Log("token: the service answered 401; refreshing once and repeating the request");

  // Replace the rejected token, unless another run already has; the lock is not held while
  // the request is sent again.
  const std::string rejected = current->value().access_token;
  OVL_TRY(token_mgr_.Refresh(
      [&](const token::Token& held) -> Result<token::Token> {
        auto fresh = RefreshToken(held);
        if (!fresh) return Wrap("token expired, refresh failed", fresh.error());
        return fresh;
      },
      rejected));
  auto replaced = token_mgr_.Get();
  if (!replaced || !*replaced) return Fail("not logged in");
  request.headers[0].second = "Bearer " + replaced->value().access_token;
  return http_client_.Do(request);
}

Result<std::optional<std::vector<TreeNode>>> Client::Tree() {
  auto response = DoRequest("GET", "/v1/memories/tree", std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return DecodeList<TreeNode>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Search(std::string_view query) {
  auto response =
      DoRequest("GET", "/v1/memories/search?q=" + http::QueryEscape(query), std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return DecodeList<Memory>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Fetch(std::string_view path) {
  auto response = DoRequest("GET", "/v1/memories/path/" + http::QueryEscape(path), std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return DecodeList<Memory>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Subtree(std::string_view path) {
  auto response = DoRequest("GET", "/v1/memories/subtree/" + http::QueryEscape(path), std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return DecodeList<Memory>(*response);
}

Result<Memory> Client::Store(const StoreRequest& request) {
  auto response = DoRequest("POST", "/v1/memories", Compact(request));
  if (!response) return Fail(response.error());
  if (response->status != 201) return Fail(ParseError(*response));
  auto doc = json::ParseFirstValue(response->body);
  if (!doc) return Fail(doc.error());
  Memory memory;
  OVL_TRY(Read(doc->root(), memory));
  return memory;
}

Status Client::Link(std::string_view id, std::string_view path) {
  // The id is one path segment: escaped, it can never reach another address.
  const std::string target = "/v1/memories/" + http::PathEscape(id) + "/link";
  auto response = DoRequest("POST", target, Compact(LinkRequest{std::string(path)}));
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return {};
}

Status Client::Remove(std::string_view id) {
  auto response = DoRequest("DELETE", "/v1/memories/" + http::PathEscape(id), std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return {};
}

}  // namespace ovl::api
