#include "auth/pkce.h"

#include <array>
#include <string_view>

#include "base/encoding.h"
#include "platform/dynamic_library.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace ovl::auth {

namespace {

// `N` bytes from the system's cryptographic random source as base64url text.
template <size_t N>
Result<std::string> RandomBase64URL() {
  static_assert(N <= 256);
  std::array<unsigned char, N> bytes{};
  OVL_TRY(crypto::RandomBytes(bytes));
  return encoding::Base64URL(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<PKCE> GeneratePKCE() {
  OVL_TRY(libraries::OpenCrypto());  // a missing libcrypto is reported before any random draw
  auto verifier = RandomBase64URL<32>();
  if (!verifier) return Fail(verifier.error());
  auto digest = crypto::Sha256(*verifier);
  if (!digest) return Fail(std::move(digest).error());
  return PKCE{*verifier, encoding::Base64URL(std::string_view(
                             reinterpret_cast<const char*>(digest->data()), digest->size()))};
}

Result<std::string> GenerateState() { return RandomBase64URL<16>(); }

}  // namespace ovl::auth
