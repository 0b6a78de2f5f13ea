#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::text {

// True for the code points with the Unicode White_Space property (25 of them).
bool IsWhiteSpace(char32_t c);

// Removes leading and trailing white space. Invalid UTF-8 bytes are not white space.
std::string_view Trim(std::string_view s);
inline bool IsBlank(std::string_view s) { return Trim(s).empty(); }

// Simple one-to-one Unicode case mapping of each character; invalid bytes are kept as they
// are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Decodes one UTF-8 character at `s[pos]`. Sets `len` to its byte length; an invalid byte
// gives U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len);
// Appends the UTF-8 form of `c`.
void AppendRune(std::string& out, char32_t c);

// `s` when at most `limit` bytes long; otherwise its longest prefix of at most
// `limit - ellipsis.size()` bytes that ends on a character boundary, followed by `ellipsis`.
std::string Shorten(std::string_view s, size_t limit, std::string_view ellipsis = "...");

// Longest text quoted from a peer in a message.
inline constexpr size_t kQuoteLimit = 4096;

// A peer's text as it is quoted in a message: `s` when at most kQuoteLimit bytes long;
// otherwise its longest prefix of at most kQuoteLimit bytes that ends on a character
// boundary, followed by "... (<n> more bytes)" with the number of bytes left out.
std::string CutQuote(std::string_view s);

// `s` with every control character other than line feed and tab written visibly: C0
// controls and DEL as "\x1b", C1 controls (U+0080 to U+009F) as "\u009b". Everything else,
// invalid bytes included, is kept as it is. For server text written to a terminal.
std::string EscapeControls(std::string_view s);

// Items joined with `separator`.
std::string Join(const std::vector<std::string>& items, std::string_view separator);

// "%.2f" with exact ties to even (3 -> "3.00", 0.125 -> "0.12").
std::string FormatFixed2(double value);

// Reads a whole text as a number: no blanks, no hex or octal, in range. false otherwise.
bool ParseInt64(std::string_view s, int64_t& out);
// Finite decimal numbers only ("nan", "inf" and hex floats are refused).
bool ParseDouble(std::string_view s, double& out);

}  // namespace ovl::text
