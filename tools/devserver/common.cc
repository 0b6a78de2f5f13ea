/*
 * Builds error replies, random bytes, digests and timestamps for the request handlers. The two
 * JSON error replies share one builder and differ in the name of their second member. RandomBytes
 * and Sha256 end the process on failure, so callers have no error to check.
 */
#include "devserver/common.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json/writer.h"

namespace ovl::devserver {
namespace {

std::string TwoMembers(std::string_view k1, std::string_view v1, std::string_view k2,
                       std::string_view v2) {
  std::string body;
  json::Writer w(body, json::Layout::kCompact);
  w.BeginObject();
  w.Member(k1, v1);
  w.Member(k2, v2);
  w.EndObject();
  return body;
}

}  // namespace

int64_t SystemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Reply ServiceError(int status, std::string_view error, std::string_view message) {
  return Reply{status, "application/json", TwoMembers("error", error, "message", message), ""};
}

Reply OAuthError(int status, std::string_view error, std::string_view description) {
  return Reply{status, "application/json",
               TwoMembers("error", error, "error_description", description), ""};
}

Reply TextReply(int status, std::string_view text) {
  return Reply{status, "text/plain; charset=utf-8", std::string(text) + "\n", ""};
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes takes an int, so count must fit in one. Success is exactly 1; its failure results
  // include a negative one, so testing for non-zero would not do.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    std::fputs("ovr-devserver: the random source failed\n", stderr);
    std::abort();
  }
  return bytes;
}

std::string Sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::fputs("ovr-devserver: SHA-256 failed\n", stderr);
    std::abort();
  }
  // The digest is binary and may hold zero bytes, so the string is built from the length, 32 for
  // SHA-256, and not up to a terminator.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string FormatRFC3339UTC(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace ovl::devserver
