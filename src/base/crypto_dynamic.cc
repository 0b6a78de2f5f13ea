// libcrypto loaded when the first SHA-256 digest is taken, not at start-up.
//
// The program needs one function of OpenSSL's libcrypto, SHA-256 (the PKCE challenge of a
// browser login, the content hashes of an import; OpenSSL's uses the CPU's SHA extensions,
// which matters for exports of hundreds of megabytes). Linked the usual way, the library is
// mapped and relocated at every start, which costs more than many commands take in all. This
// definition forwards to the library, opened with dlopen on first use; the program links no
// libcrypto of its own.
//
// SHA256 has no way to report a failure to its callers, so when the library cannot be
// opened the program stops there with the loader's reason, the way the dynamic loader stops
// a program whose libraries are missing, but only for the commands that need it.
#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

using Sha256Function = decltype(&SHA256);

Sha256Function Sha256() {
  static const Sha256Function sha256 = [] {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    void* found = handle != nullptr ? dlsym(handle, "SHA256") : nullptr;
    if (found == nullptr) {
      const char* why = dlerror();
      std::fprintf(stderr, "Error: %s\n", why != nullptr ? why : kLibrary);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    return reinterpret_cast<Sha256Function>(found);
  }();
  return sha256;
}

}  // namespace

extern "C" unsigned char* SHA256(const unsigned char* data, size_t size, unsigned char* digest) {
  return Sha256()(data, size, digest);
}
