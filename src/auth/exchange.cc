/*
 * Gives requests to the authorization server a single way out: PostForm builds a form POST and
 * hands it to Send, which turns redirects off and caps the answer size.
 */
#include "auth/exchange.h"

#include <utility>

#include "base/text.h"

namespace ovl::auth {

Result<http::Response> Send(http::Client& client, http::Request request) {
  request.redirects = http::Redirects::kNever;
  request.max_response_bytes = kMaxAnswerBytes;
  const std::string context = request.method + " " + request.url;
  auto response = client.Do(request);
  if (!response) return response;
  // With redirects off, a redirect answer comes back as an ordinary response, so it becomes a
  // failure here; a 400 or 500 passes through for the caller to judge.
  if (const std::string_view location = http::RedirectLocation(*response); !location.empty()) {
    return Fail(context + ": redirect not followed: " + response->StatusLine() + " to " +
                text::CutQuote(location));
  }
  return response;
}

Result<http::Response> PostForm(http::Client& client, const std::string& url,
                                const http::Form& form) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = http::EncodeForm(form);
  return Send(client, std::move(request));
}

}  // namespace ovl::auth
