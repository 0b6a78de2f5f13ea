// SHA-256 from the system's cryptography (BCrypt), which uses the CPU's SHA extensions where
// there are some. Nothing is loaded on first use: bcrypt.dll comes with every Windows.
#include "platform/win32.h"
// After windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "platform/dynamic_library.h"
#include "platform/sha256.h"

namespace ovl::libraries {

Status OpenCrypto() { return {}; }

}  // namespace ovl::libraries

namespace ovl::crypto {

namespace {

// The provider of SHA-256, opened once for the whole run (the handle may be shared by
// threads); nullptr when it cannot be opened.
BCRYPT_ALG_HANDLE Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Result<Sha256Digest> Sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = Provider();
  if (provider == nullptr) return Fail("SHA-256: the system's provider cannot be opened");
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
    return Fail("SHA-256: the system cannot start a digest");
  }
  Sha256Digest digest{};
  NTSTATUS status = 0;
  // BCryptHashData takes at most 4 GiB at once.
  while (status >= 0 && !bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), ULONG{1} << 30));
    status =
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    bytes.remove_prefix(chunk);
  }
  if (status >= 0) status = BCryptFinishHash(hash, digest.data(), digest.size(), 0);
  BCryptDestroyHash(hash);
  if (status < 0) return Fail("SHA-256: the system's digest failed");
  return digest;
}

}  // namespace ovl::crypto
