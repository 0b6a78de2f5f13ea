// The part of SHA-256 that is the same on every system: the digest as text.
#include "platform/sha256.h"

#include "base/encoding.h"

namespace ovl::crypto {

Result<std::string> Sha256Hex(std::string_view bytes) {
  auto digest = Sha256(bytes);
  if (!digest) return Fail(std::move(digest).error());
  return encoding::Hex(
      std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

}  // namespace ovl::crypto
