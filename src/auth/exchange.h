#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "net/http.h"

// How every request to the authorization server is sent: its secrets (codes, refresh
// tokens, device codes) go to the configured address and nowhere else.
namespace ovl::auth {

// Largest answer taken from the authorization server.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// Sends `request` without following redirects and with answers capped at kMaxAnswerBytes.
// A redirect answer fails with "<METHOD> <url>: redirect not followed: <status line> to
// <location>"; other failures are the HTTP client's, unchanged.
Result<http::Response> Send(http::Client& client, http::Request request);

// A form POST (http::Client::PostForm's encoding and content type) sent as Send does.
Result<http::Response> PostForm(http::Client& client, const std::string& url,
                                const http::Form& form);

}  // namespace ovl::auth
