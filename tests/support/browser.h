#pragma once

#include <string>

#include "base/error.h"
#include "net/http.h"

// A test playing the user's browser in a browser login.
namespace ovl::testing {

// Opens the authorization address `address` and follows the authorization server's redirect
// to the program's loopback callback, as a browser does (the program's HTTP client would not
// follow a redirect to another origin). Retries the callback briefly, since the callback
// server starts listening just after the address is printed. Returns the callback's page.
Result<http::Response> BrowseToCallback(const std::string& address);

}  // namespace ovl::testing
