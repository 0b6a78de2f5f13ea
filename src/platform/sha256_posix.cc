// libcrypto loaded when the first SHA-256 digest is taken, not at start-up.
//
// The program needs one function of OpenSSL's libcrypto, SHA-256 (the PKCE challenge of a
// browser login, the content hashes of an import; OpenSSL's uses the CPU's SHA extensions,
// which matters for exports of hundreds of megabytes). Linked the usual way, the library is
// mapped and relocated at every start, which costs more than many commands take in all. This
// definition forwards to the library, opened with dlopen on first use; the program links no
// libcrypto of its own.
//
// Callers that can report an error call OpenCrypto first. SHA256 itself has no way to
// report a failure, so when the library cannot be opened it stops the program there with
// the same message, the way the dynamic loader stops a program whose libraries are missing,
// but only for the commands that need it.
#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dynamic_library.h"

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";
// The Debian package that provides kLibrary.
constexpr const char* kPackage = "libssl3";

using Sha256Function = decltype(&SHA256);

struct Crypto {
  Sha256Function sha256 = nullptr;
  std::string failure;  // why the library cannot be used, as the user is told; empty: loaded
};

const Crypto& Library() {
  static const Crypto crypto = [] {
    Crypto c;
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      c.failure = ovl::libraries::LoadFailure(kLibrary, why != nullptr ? why : "", kPackage);
      return c;
    }
    c.sha256 = reinterpret_cast<Sha256Function>(dlsym(handle, "SHA256"));
    if (c.sha256 == nullptr) {
      c.failure = ovl::libraries::LoadFailure(kLibrary, "no function SHA256", kPackage);
    }
    return c;
  }();
  return crypto;
}

}  // namespace

namespace ovl::libraries {

Status OpenCrypto() {
  const Crypto& c = Library();
  if (!c.failure.empty()) return Fail(c.failure);
  return {};
}

}  // namespace ovl::libraries

extern "C" unsigned char* SHA256(const unsigned char* data, size_t size, unsigned char* digest) {
  const Crypto& c = Library();
  if (c.sha256 == nullptr) {
    std::fprintf(stderr, "Error: %s\n", c.failure.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  return c.sha256(data, size, digest);
}
