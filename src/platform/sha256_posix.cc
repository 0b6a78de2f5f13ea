// libcrypto loaded when the first SHA-256 digest is taken, not at start-up.
//
// The program needs one function of OpenSSL's libcrypto, SHA-256 (the PKCE challenge of a
// browser login, the content hashes of an import; OpenSSL's uses the CPU's SHA extensions,
// which matters for exports of hundreds of megabytes). Linked the usual way, the library is
// mapped and relocated at every start, which costs more than many commands take in all. This
// file forwards to the library, opened on first use; the program links no libcrypto of its
// own.
//
// A library that cannot be opened is an error value ("loading libcrypto.so.3: ..."), from
// OpenCrypto and from every digest.
#include <openssl/sha.h>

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

}  // namespace ovl::crypto
