#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"
#include "platform/system_error.h"

namespace ovl::crypto {

// getrandom waits until the kernel's pool has been seeded once and then never blocks;
// requests of up to 256 bytes are never cut short.
Status RandomBytes(std::span<unsigned char> bytes) {
  if (bytes.size() > 256) return Fail("reading random bytes: more than 256 asked");
  ssize_t got = 0;
  do {
    got = getrandom(bytes.data(), bytes.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    return Fail("reading random bytes: " + ErrnoText(err));
  }
  if (static_cast<size_t>(got) != bytes.size()) return Fail("reading random bytes: short read");
  return {};
}

}  // namespace ovl::crypto
