#include "auth/pkce.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/dynamic_library.h"
#include "base/encoding.h"

namespace ovl::auth {

namespace {

// `N` bytes from the kernel's CSPRNG as base64url text. getrandom waits until the pool has
// been seeded once and then never blocks; requests of up to 256 bytes are never cut short.
template <size_t N>
Result<std::string> RandomBase64URL() {
  static_assert(N <= 256);
  std::array<unsigned char, N> bytes{};
  ssize_t got = 0;
  do {
    got = getrandom(bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    return Fail("reading random bytes: " + ErrnoText(err));
  }
  if (static_cast<size_t>(got) != bytes.size()) return Fail("reading random bytes: short read");
  return encoding::Base64URL(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<PKCE> GeneratePKCE() {
  OVL_TRY(libraries::OpenCrypto());  // reported here rather than ending the run in SHA256
  auto verifier = RandomBase64URL<32>();
  if (!verifier) return Fail(verifier.error());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest.data());
  return PKCE{*verifier, encoding::Base64URL(std::string_view(
                             reinterpret_cast<const char*>(digest.data()), digest.size()))};
}

Result<std::string> GenerateState() { return RandomBase64URL<16>(); }

}  // namespace ovl::auth
