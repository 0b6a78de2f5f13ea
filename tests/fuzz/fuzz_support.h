#pragma once

// Shared by the fuzz targets: property checks that end the run as a finding, and checks
// written independently of the program's own code (UTF-8 validity, a strict JSON parser)
// to compare its results against.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovl::fuzz {

// Prints the broken property and aborts; libFuzzer then saves the input as a finding.
[[noreturn]] void ReportFinding(const char* file, int line, const char* condition,
                                std::string_view detail);

#define FUZZ_CHECK(condition, detail)                                                       \
  do {                                                                                      \
    if (!(condition)) ::ovl::fuzz::ReportFinding(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)

// True when `s` is well-formed UTF-8 (no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view s);

// The byte length of the UTF-8 character that starts at s[pos], or 0 when s[pos] does not
// start a well-formed one.
size_t CharLength(std::string_view s, size_t pos);

// `prefix` is a prefix of `whole` that ends on a character boundary of `whole` (no
// character is split), `whole` being well-formed UTF-8.
bool IsCharBoundary(std::string_view whole, size_t pos);

// A JSON value as read by ParseStrict.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;               // a number's literal, a string's decoded bytes
  std::vector<Value> items;       // array items, object member values
  std::vector<std::string> keys;  // object member names, one per item
};

// Reads `text` as exactly one JSON value (white space around it allowed) under the strict
// grammar: no leading zeros, no control characters or invalid UTF-8 inside strings, every
// "\u" surrogate escape paired, nothing after the value. nullopt on any fault, and when
// arrays and objects nest deeper than `max_depth`.
std::optional<Value> ParseStrict(std::string_view text, int max_depth = 512);

// The UTC year of a strict RFC 3339 date-time ("2024-12-31T23:30:00-05:00" gives "2025"),
// computed with the C library's timegm and gmtime_r; empty when the text does not parse or
// names a day or time that does not exist.
std::string ExpectedYear(std::string_view timestamp);

// Writes `bytes` to a file of this process's own, /tmp/ovr-fuzz-<name>-<pid>.json (the same
// file at every call), for the targets that read exports from files; its path, or empty
// when it could not be written.
std::string WriteInputFile(std::string_view name, std::string_view bytes);

// The input as a readable quoted text for messages (at most `limit` bytes shown).
std::string Show(std::string_view bytes, size_t limit = 200);

}  // namespace ovl::fuzz
