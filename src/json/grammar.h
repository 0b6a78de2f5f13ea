#pragma once

#include <cstddef>
#include <string_view>

// Pieces of JSON's grammar shared by the document reader and the pull reader.
namespace ovl::json {

// The end of the run of number characters (digits, '.', 'e', 'E', '+', '-') at `pos`.
size_t NumberRunEnd(std::string_view text, size_t pos);

// True when `token` follows the JSON number grammar; `integer` then tells whether it has
// neither a fraction nor an exponent.
bool IsJSONNumber(std::string_view token, bool& integer);

// The code unit of the "\uXXXX" escape at `pos`, or -1 if there is none.
int UnicodeEscapeAt(std::string_view text, size_t pos);

}  // namespace ovl::json
