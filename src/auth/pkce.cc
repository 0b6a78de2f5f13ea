#include "auth/pkce.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

#include "base/encoding.h"

namespace ovl::auth {

namespace {

// `N` bytes from OpenSSL's CSPRNG as base64url text.
template <size_t N>
Result<std::string> RandomBase64URL() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return Fail(std::string("reading random bytes: ") + reason);
  }
  return encoding::Base64URL(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<PKCE> GeneratePKCE() {
  auto verifier = RandomBase64URL<32>();
  if (!verifier) return Fail(verifier.error());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest.data());
  return PKCE{*verifier, encoding::Base64URL(std::string_view(
                             reinterpret_cast<const char*>(digest.data()), digest.size()))};
}

Result<std::string> GenerateState() { return RandomBase64URL<16>(); }

}  // namespace ovl::auth
