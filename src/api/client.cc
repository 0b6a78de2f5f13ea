#include "api/client.h"

#include <algorithm>
#include <cstdint>

#include "auth/grants.h"
#include "base/text.h"
#include "json/pull.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/debug_log.h"
#include "platform/clock.h"

namespace ovl::api {

namespace {

template <class T>
std::string Compact(const T& record) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  Write(w, record);
  return body;
}

// Decodes a success body into a list (null gives an absent list). The body is parsed in
// place and released as soon as it is parsed, so a large answer is held once at a time.
template <class T>
Result<std::optional<std::vector<T>>> DecodeList(http::Response& response) {
  auto doc =
      json::ParseFirstValueInPlace(response.body, response.body.capacity() - response.body.size());
  std::string().swap(response.body);
  if (!doc) return Fail(doc.error());
  std::optional<std::vector<T>> out;
  OVL_TRY(Read(doc->root(), out));
  return out;
}

constexpr std::string_view kTreePath = "/v1/memories/tree";

std::string SearchPath(std::string_view query) {
  return "/v1/memories/search?q=" + http::QueryEscape(query);
}
std::string FetchPath(std::string_view path) {
  return "/v1/memories/path/" + http::QueryEscape(path);
}
std::string SubtreePath(std::string_view path) {
  return "/v1/memories/subtree/" + http::QueryEscape(path);
}

// Gives a list answer to `visit`: checked whole with the pull reader before the first
// visit, then read again visiting, so nothing is visited for an answer that fails and no
// decoded copy is kept beside the text. An answer the pull reader does not take is decoded
// the usual way.
template <class T, class Visitor>
Status VisitAnswer(http::Response& response, Visitor& visit,
                   bool (*pull)(std::string_view, Visitor*),
                   void (*visit_records)(const std::optional<std::vector<T>>&, Visitor&)) {
  if (json::IsValidUTF8(response.body) && pull(response.body, nullptr)) {
    pull(response.body, &visit);
    return {};
  }
  auto list = DecodeList<T>(response);
  if (!list) return Fail(list.error());
  visit_records(*list, visit);
  return {};
}

}  // namespace

Error ParseError(const http::Response& response) {
  APIError api_error;
  api_error.code = std::string(http::ReasonPhrase(response.status));
  api_error.status = response.status;
  api_error.retry_after = std::string(http::FindHeader(response.headers, "Retry-After"));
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
    api_error.message = text::CutQuote(!body.message.empty() ? body.message : body.error);
  } else {
    api_error.message = text::CutQuote(response.body);
  }
  std::string text = api_error.Error();
  return Error(std::move(text), std::move(api_error));
}

Client::Client(const config::Config& config, token::Manager& tokens,
               std::chrono::milliseconds timeout, size_t max_answer_bytes)
    : http_client_(timeout),
      max_answer_bytes_(max_answer_bytes),
      config_(config),
      token_mgr_(tokens),
      base_url_(config.resource_url) {}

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
                                         std::optional<std::string> body,
                                         std::vector<http::Header> extra,
                                         std::function<bool(std::string_view)> body_pieces) {
  OVL_TRY(EnsureValidToken());
  auto current = token_mgr_.Get();
  if (!current) return Fail(current.error());
  if (!*current) return Fail("not logged in");

  http::Request request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  // Redirects stay on the service's origin: the bearer token and the body go nowhere else.
  request.redirects = http::Redirects::kSameOrigin;
  // A service that stored a large content may echo it in its answer: that answer is not
  // refused as too large, or a stored memory would be reported as a failure.
  request.max_response_bytes =
      std::max(max_answer_bytes_, body && body->size() <= SIZE_MAX / 2 ? 2 * body->size() : 0);
  request.headers.emplace_back("Authorization", "Bearer " + current->value().access_token);
  for (http::Header& header : extra) request.headers.push_back(std::move(header));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  request.body_pieces = std::move(body_pieces);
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

Result<http::Response> Client::GetList(std::string_view path) {
  auto response = DoRequest("GET", path, std::nullopt);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(ParseError(*response));
  return response;
}

Result<std::optional<std::vector<TreeNode>>> Client::Tree() {
  auto response = GetList(kTreePath);
  if (!response) return Fail(response.error());
  return DecodeList<TreeNode>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Search(std::string_view query) {
  auto response = GetList(SearchPath(query));
  if (!response) return Fail(response.error());
  return DecodeList<Memory>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Fetch(std::string_view path) {
  auto response = GetList(FetchPath(path));
  if (!response) return Fail(response.error());
  return DecodeList<Memory>(*response);
}

Result<std::optional<std::vector<Memory>>> Client::Subtree(std::string_view path) {
  auto response = GetList(SubtreePath(path));
  if (!response) return Fail(response.error());
  return DecodeList<Memory>(*response);
}

Status Client::Tree(TreeVisitor& visit) {
  auto response = GetList(kTreePath);
  if (!response) return Fail(response.error());
  return VisitAnswer<TreeNode>(*response, visit, PullTree, VisitTree);
}

Status Client::VisitList(std::string_view path, MemoryVisitor& visit) {
  auto response = GetList(path);
  if (!response) return Fail(response.error());
  return VisitAnswer<Memory>(*response, visit, PullMemories, VisitMemories);
}

Status Client::Search(std::string_view query, MemoryVisitor& visit) {
  return VisitList(SearchPath(query), visit);
}

Status Client::Fetch(std::string_view path, MemoryVisitor& visit) {
  return VisitList(FetchPath(path), visit);
}

Status Client::FetchEach(std::string_view path, MemoryVisitor& visit) {
  MemoryListReader list(visit);
  auto response = DoRequest("GET", FetchPath(path), std::nullopt, {},
                            [&list](std::string_view piece) { return list.Take(piece); });
  if (!response) {
    // A list the reader refused ends the transfer: its reason is the one to give.
    if (list.failed()) return list.Finish();
    return Fail(response.error());
  }
  if (response->status != 200) return Fail(ParseError(*response));
  return list.Finish();
}

Status Client::Subtree(std::string_view path, MemoryVisitor& visit) {
  return VisitList(SubtreePath(path), visit);
}

Result<Memory> Client::Store(const StoreRequest& request, std::string_view idempotency_key,
                             Keep keep) {
  return StoreWritten(WriteStoreBody(request), idempotency_key, keep);
}

Result<Memory> Client::StoreWritten(std::string_view body, std::string_view idempotency_key,
                                    Keep keep) {
  std::vector<http::Header> extra;
  if (!idempotency_key.empty()) extra.emplace_back("Idempotency-Key", idempotency_key);
  auto response = DoRequest("POST", "/v1/memories", std::string(body), std::move(extra));
  if (!response) return Fail(response.error());
  if (response->status != 201) return Fail(ParseError(*response));
  Memory memory;
  if (json::IsValidUTF8(response->body) &&
      PullMemoryAnswer(response->body, memory,
                       keep == Keep::kId ? PullTexts::kId : PullTexts::kAll))
    return memory;
  memory = Memory{};
  auto doc = json::ParseFirstValue(response->body);
  if (!doc) return Fail(doc.error());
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
