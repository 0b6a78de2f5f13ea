#pragma once

#include <string>

#include "base/error.h"

// The random values of the browser login: the PKCE pair and the state.
namespace ovl::auth {

struct PKCE {
  std::string verifier;   // 32 random bytes, base64url without padding (43 characters)
  std::string challenge;  // base64url SHA-256 of the verifier's text (43 characters)
};

// Fails when the random source does, or with libraries::OpenCrypto's message when libcrypto
// cannot be opened.
Result<PKCE> GeneratePKCE();
// 16 random bytes, base64url without padding (22 characters). Fails when the random source
// does, so a state is never built from bytes that were not drawn.
Result<std::string> GenerateState();

}  // namespace ovl::auth
