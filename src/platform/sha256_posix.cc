// libcrypto loaded when the first SHA-256 digest is taken, not at start-up.
//
// The program needs one thing of OpenSSL's libcrypto, SHA-256 (the PKCE challenge of a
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

// The digest in three steps on a context of the caller's. OpenSSL 3's one-call SHA256 looks
// the algorithm up, takes a lock and allocates a context at every call: three times the
// cost of the digest of a short text (an idempotency key), and a lock the threads of an
// import contend for. These functions are part of the library's ABI (libcrypto.so.3).
using Sha256Init = int (*)(SHA256_CTX*);
using Sha256Update = int (*)(SHA256_CTX*, const void*, size_t);
using Sha256Final = int (*)(unsigned char*, SHA256_CTX*);

struct Crypto {
  Sha256Init init = nullptr;
  Sha256Update update = nullptr;
  Sha256Final final = nullptr;
  std::string failure;  // why the library cannot be used, as the user is told; empty: loaded
};

const Crypto& Loaded() {
  static const Crypto crypto = [] {
    Crypto c;
    constexpr const char* kSymbols[] = {"SHA256_Init", "SHA256_Update", "SHA256_Final"};
    auto found = ovl::libraries::Open(ovl::libraries::Library::kCrypto, kSymbols);
    if (!found) {
      c.failure = found.error().message();
      return c;
    }
    c.init = reinterpret_cast<Sha256Init>((*found)[0]);
    c.update = reinterpret_cast<Sha256Update>((*found)[1]);
    c.final = reinterpret_cast<Sha256Final>((*found)[2]);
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
  SHA256_CTX context;
  c.init(&context);
  c.update(&context, bytes.data(), bytes.size());
  c.final(digest.data(), &context);
  return digest;
}

}  // namespace ovl::crypto
