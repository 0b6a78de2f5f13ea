// libcrypto loaded when the first SHA-256 digest is taken, not at start-up.
//
// The program needs one function of OpenSSL's libcrypto, SHA-256 (the PKCE challenge of a
// browser login, the content hashes of an import; OpenSSL's uses the CPU's SHA extensions,
// which matters for exports of hundreds of megabytes). Linked the usual way, the library is
// mapped and relocated at every start, which costs more than many commands take in all. This
// file forwards to the library, opened on first use; the program links no libcrypto of its
// own.
//
// crypto::Sha256 reports a library that cannot be opened as an error. OpenSSL's own SHA256,
// defined here for code that still calls it directly, has no way to report a failure: when
// the library cannot be opened it stops the program with the same message, the way the
// dynamic loader stops a program whose libraries are missing. Its callers call OpenCrypto
// first, so that this never happens.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "platform/dynamic_library.h"
#include "platform/sha256.h"

namespace {

using Sha256Function = decltype(&SHA256);

struct Crypto {
  Sha256Function sha256 = nullptr;
  std::string failure;  // why the library cannot be used, as the user is told; empty: loaded
};

const Crypto& Loaded() {
  static const Crypto crypto = [] {
    Crypto c;
    constexpr const char* kSymbols[] = {"SHA256"};
    auto found = ovl::libraries::Open(ovl::libraries::Library::kCrypto, kSymbols);
    if (!found) {
      c.failure = found.error().message();
      return c;
    }
    c.sha256 = reinterpret_cast<Sha256Function>(found->front());
    return c;
  }();
  return crypto;
}

}  // namespace

namespace ovl::libraries {

Status OpenCrypto() {
  const Crypto& c = Loaded();
  if (!c.failure.empty()) return Fail(c.failure);
  return {};
}

}  // namespace ovl::libraries

namespace ovl::crypto {

Result<Sha256Digest> Sha256(std::string_view bytes) {
  const Crypto& c = Loaded();
  if (!c.failure.empty()) return Fail(c.failure);
  Sha256Digest digest{};
  c.sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

Result<std::string> Sha256Hex(std::string_view bytes) {
  auto digest = Sha256(bytes);
  if (!digest) return Fail(std::move(digest).error());
  return encoding::Hex(
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

}  // namespace ovl::crypto

extern "C" unsigned char* SHA256(const unsigned char* data, size_t size, unsigned char* digest) {
  const Crypto& c = Loaded();
  if (c.sha256 == nullptr) {
    std::fprintf(stderr, "Error: %s\n", c.failure.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  return c.sha256(data, size, digest);
}
