#pragma once

#include <span>

#include "base/error.h"

namespace ovl::crypto {

// Fills `bytes` (at most 256) from the system's cryptographic random source. Fails with
// "reading random bytes: <reason>"; never with fewer bytes than asked.
Status RandomBytes(std::span<unsigned char> bytes);

}  // namespace ovl::crypto
