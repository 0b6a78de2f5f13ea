// The loopback side of the browser login: the redirect URI (from config.json, which users
// edit) and the answer to each request that reaches the callback server. A URI that parses
// has a host, a port in range and its path decoded byte for byte; a refused one says which
// URI; the code is handed on only for a request to the callback path whose state matches
// exactly, and a request elsewhere reports nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "auth/callback_server.h"
#include "fuzz_support.h"

namespace {

using ovl::fuzz::Show;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckRedirectURI(const std::string& uri) {
  auto target = ovl::auth::ParseRedirectURI(uri);
  if (!target) {
    FUZZ_CHECK(target.error().message().starts_with("parse \"" + uri + "\": "),
               target.error().message());
    return;
  }
  const size_t scheme_end = uri.find("://");
  FUZZ_CHECK(scheme_end == 4, Show(uri));
  FUZZ_CHECK(!target->host.empty(), Show(uri));
  if (target->port) FUZZ_CHECK(*target->port >= 0 && *target->port <= 65535, Show(uri));
  // The path: from the end of the authority to the query or fragment, every %XX a byte.
  const size_t start = uri.find_first_of("/?#", scheme_end + 3);
  std::string want;
  if (start != std::string::npos) {
    const std::string raw = uri.substr(start, uri.find_first_of("?#", start) - start);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%') {
        FUZZ_CHECK(i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0, Show(uri));
        want += static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
        i += 2;
      } else {
        want += raw[i];
      }
    }
  }
  FUZZ_CHECK(target->path == want, Show(uri));
  FUZZ_CHECK(target->address.find('/') == std::string::npos, Show(uri));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string uri = input.ConsumeRandomLengthString(120);
  if (input.ConsumeBool()) uri = "http://" + uri;
  CheckRedirectURI(uri);

  const std::string path = input.ConsumeBool() ? "/callback" : input.ConsumeRandomLengthString(16);
  const std::string expected_state = input.ConsumeRandomLengthString(32);
  const std::string request_path = input.ConsumeBool() ? path : input.ConsumeRandomLengthString(16);
  const std::string code = input.ConsumeRandomLengthString(32);
  const std::string state =
      input.ConsumeBool() ? expected_state : input.ConsumeRandomLengthString(32);
  const std::string error = input.ConsumeBool() ? "" : input.ConsumeRemainingBytesAsString();

  const auto answer =
      ovl::auth::AnswerCallback(request_path, code, state, error, path, expected_state);
  if (request_path != path) {
    FUZZ_CHECK(answer.status == 404 && !answer.report, Show(request_path));
    return 0;
  }
  // Only the expected state can end the wait; anything else is refused and reports nothing.
  if (state != expected_state) {
    FUZZ_CHECK(answer.status == 400 && !answer.report, Show(state) + " " + Show(expected_state));
    return 0;
  }
  FUZZ_CHECK(answer.status == 200 && answer.report.has_value(), Show(request_path));
  const auto& report = *answer.report;
  // The code goes on only with no error and a code.
  const bool success = error.empty() && !code.empty();
  FUZZ_CHECK(report.has_value() == success, Show(state) + " " + Show(expected_state));
  if (success) {
    FUZZ_CHECK(*report == code, Show(code));
  } else if (!error.empty()) {
    FUZZ_CHECK(report.error().message() == "oauth error: " + error, Show(error));
  }
  return 0;
}
