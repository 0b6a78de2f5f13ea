#pragma once

#include <string>
#include <string_view>

// Small byte encodings shared by the program, its stand-in server and the tests.
namespace ovl::encoding {

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// Lower-case hexadecimal, two digits per byte.
std::string Hex(std::string_view bytes);

// Base64url (RFC 4648 section 5) without padding: "A-Z a-z 0-9 - _".
std::string Base64URL(std::string_view bytes);

// `c` with A-Z turned into a-z; every other byte as it is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z; every other byte as it is.
std::string LowerASCII(std::string text);

// ASCII letters compared without regard to case; every other byte must be equal.
bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b);

}  // namespace ovl::encoding
