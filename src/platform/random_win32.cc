/*
 * Fills the buffer in one call to the BCrypt generator the system prefers, so no provider handle
 * is opened or closed.
 */
#include "platform/win32.h"
// After windows.h.
#include <bcrypt.h>

#include "platform/random.h"

namespace ovl::crypto {

Status RandomBytes(std::span<unsigned char> bytes) {
  if (bytes.size() > 256) return Fail("reading random bytes: more than 256 asked");
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // NTSTATUS is signed, and error codes are negative.
  if (status < 0) {
    return Fail("reading random bytes: " + win32::ErrorText(static_cast<DWORD>(status)));
  }
  return {};
}

}  // namespace ovl::crypto
