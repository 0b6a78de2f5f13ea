/*
 * Makes two GET requests, the second to the redirect target of the first, and repeats only the
 * second while it fails.
 */
#include "support/browser.h"

#include <chrono>
#include <thread>

namespace ovl::testing {

Result<http::Response> BrowseToCallback(const std::string& address) {
  using namespace std::chrono_literals;
  http::Client browser(10s);
  auto redirect = browser.Do({"GET", address, {}, {}});
  if (!redirect) return redirect;
  const std::string callback(http::RedirectLocation(*redirect));
  if (callback.empty()) return Fail("no redirect: " + redirect->StatusLine());
  auto page = browser.Do({"GET", callback, {}, {}});
  // At most 500 pauses of 10 ms, about 5 s plus request time; after that the last failure is
  // returned.
  for (int i = 0; i < 500 && !page; ++i) {
    std::this_thread::sleep_for(10ms);
    page = browser.Do({"GET", callback, {}, {}});
  }
  return page;
}

}  // namespace ovl::testing
