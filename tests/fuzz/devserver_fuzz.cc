// ovr-devserver's request handlers, without the network: a fresh service per input, signed
// in through the device flow, then requests built from the input. Every JSON answer is
// valid JSON; the memory endpoints refuse a request without a valid token; and the tree,
// search and memory answers read back through the program's own decoders, so whatever the
// stand-in server stores, `ovr` can read.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "api/records.h"
#include "devserver/devserver.h"
#include "fuzz_support.h"
#include "json/reader.h"
#include "net/http.h"

namespace {

using ovl::devserver::Reply;
using ovl::devserver::Request;
using ovl::fuzz::Show;
namespace json = ovl::json;

// A body that isn't JSON, a missing key and a value that isn't a string all give "", so a failed
// step in SignIn isn't reported where it happens; it surfaces as an empty token in the entry
// point's check.
std::string Member(const Reply& reply, std::string_view key) {
  auto doc = json::ParseWhole(reply.body);
  if (!doc) return "";
  auto value = doc->root().Find(key);
  if (!value) return "";
  // Copied into a string because the parsed document is local and ends with this call.
  return std::string(value->AsString().value_or(""));
}

// Signs in as `ovr login --device` does and returns the access token.
std::string SignIn(ovl::devserver::Service& service) {
  const Reply registered = service.Answer(
      {"POST", "/register", "", R"({"redirect_uris":["http://127.0.0.1:8788/callback"]})"});
  const std::string client_id = Member(registered, "client_id");
  const Reply device = service.Answer(
      {"POST", "/device_authorization", "", "client_id=" + client_id + "&scope=memory"});
  // No request approves the code in between, so this exchange succeeds only if the service grants
  // the device code by itself.
  const Reply token = service.Answer(
      {"POST", "/token", "",
       ovl::http::EncodeForm({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                              {"device_code", Member(device, "device_code")},
                              {"client_id", client_id}})});
  return Member(token, "access_token");
}

std::string Target(FuzzedDataProvider& input) {
  // Entries ending in "=", "?" or "/" are prefixes for the random tail added below; the last,
  // empty one lets the tail be the whole target.
  static const char* kTargets[] = {"/v1/memories",
                                   "/v1/memories/tree",
                                   "/v1/memories/search?q=",
                                   "/v1/memories/path/",
                                   "/v1/memories/subtree/",
                                   "/v1/memories/",
                                   "/register",
                                   "/authorize?",
                                   "/token",
                                   "/device_authorization",
                                   "/device?user_code=",
                                   ""};
  // The range includes both ends, hence the minus one: 12 entries give indexes 0 to 11.
  std::string target = kTargets[input.ConsumeIntegralInRange<size_t>(0, std::size(kTargets) - 1)];
  if (input.ConsumeBool()) target += input.ConsumeRandomLengthString(40);
  return target;
}

// The answer of a memory endpoint read back by the client's decoders.
template <class Record>
void ReadsBack(const Reply& reply, std::string_view what) {
  // Bytes after the first value go unnoticed here; for JSON answers in the request loop,
  // ParseStrict is what refuses them.
  auto doc = json::ParseFirstValue(reply.body);
  FUZZ_CHECK(doc.has_value(), Show(what) + " " + Show(reply.body));
  Record record;
  auto read = ovl::api::Read(doc->root(), record);
  // FUZZ_CHECK evaluates its detail only on failure, so error() is called only when there is an
  // error.
  FUZZ_CHECK(read.has_value(), Show(what) + ": " + read.error().message());
}

}  // namespace

// All requests of one input go to the same service, so later ones meet what earlier ones stored.
// The order of the Consume calls decides how an input's bytes are read; changing it gives saved
// inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int64_t now_ms = 1'700'000'000'000;
  ovl::devserver::Options options;
  // Each reading moves the clock on by 10 seconds, the first giving 1'700'000'010'000, so time
  // passes without waiting and an input replays the same way. The lambda holds now_ms by
  // reference, so now_ms must outlive the service.
  options.now = [&now_ms] { return now_ms += 10'000; };
  ovl::devserver::Service service(options, nullptr);
  service.set_base_url("http://127.0.0.1:1");
  const std::string token = SignIn(service);
  FUZZ_CHECK(!token.empty(), "the device sign-in gave no access token");

  for (int i = 0; i < 8 && input.remaining_bytes() > 0; ++i) {
    static const char* kMethods[] = {"GET", "POST", "DELETE", "PUT"};
    Request request;
    request.method = kMethods[input.ConsumeIntegralInRange(0, 3)];
    request.target = Target(input);
    const int auth = input.ConsumeIntegralInRange(0, 3);
    // 2 and 3 both send the real token, so auth < 2 below means a request without it.
    request.authorization = auth == 0   ? ""
                            : auth == 1 ? input.ConsumeRandomLengthString(40)
                                        : "Bearer " + token;
    request.body = input.ConsumeRandomLengthString(600);
    const Reply reply = service.Answer(request);

    // Refusals are legitimate answers to random requests; a 5xx status is a finding.
    FUZZ_CHECK(reply.status >= 200 && reply.status < 500, Show(request.target));
    if (reply.content_type == "application/json") {
      FUZZ_CHECK(ovl::fuzz::ParseStrict(reply.body, static_cast<int>(json::kMaxDepth)),
                 Show(request.target) + " " + Show(reply.body));
    }
    const std::string_view path = ovl::devserver::Service::PathOf(request.target);
    // The slash matters: a tail of "x" can make "/v1/memoriesx", which is not a memory path and
    // owes no 401.
    const bool memories = path == "/v1/memories" || path.starts_with("/v1/memories/");
    // Holds for each method and for unknown paths under the prefix, so the service must refuse
    // these before it judges method or path.
    if (memories && auth < 2) FUZZ_CHECK(reply.status == 401, Show(request.target));
    if (!memories || auth < 2 || reply.status >= 300) continue;
    // Only the exact tree path holds nodes; other successful GETs must decode as a list of
    // memories. DELETE and PUT answers are not decoded.
    if (request.method == "GET" && path == "/v1/memories/tree") {
      ReadsBack<std::optional<std::vector<ovl::api::TreeNode>>>(reply, request.target);
    } else if (request.method == "GET") {
      ReadsBack<std::optional<std::vector<ovl::api::Memory>>>(reply, request.target);
    } else if (request.method == "POST") {
      ReadsBack<ovl::api::Memory>(reply, request.target);
    }
  }
  // Whatever was stored, the tree reads back.
  const Reply tree = service.Answer({"GET", "/v1/memories/tree", "Bearer " + token, ""});
  FUZZ_CHECK(tree.status == 200, Show(tree.body));
  ReadsBack<std::optional<std::vector<ovl::api::TreeNode>>>(tree, "tree");
  return 0;
}
