#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

// SHA-256 digests: the PKCE challenge of a browser login, the content hashes of an import.
namespace ovl::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `bytes`. Fails only when the system's implementation cannot be
// loaded, with libraries::OpenCrypto's message.
Result<Sha256Digest> Sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
Result<std::string> Sha256Hex(std::string_view bytes);

}  // namespace ovl::crypto
