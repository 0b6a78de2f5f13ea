// Text helpers and the percent/query encodings, each checked against an independent
// statement of what it must give.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "net/http.h"

namespace {

using ovl::fuzz::CharLength;
using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;

// The code point of the well-formed character at s[pos] (CharLength(s, pos) > 0).
char32_t CodePoint(std::string_view s, size_t pos) {
  // Masks the length marker off the lead byte, then appends six bits per continuation byte. For é
  // (C3 A9), len is 2 and the mask is 0x7F >> 2 = 0x1F, so cp starts as 3 and becomes (3 << 6) |
  // 0x29 = 0xE9.
  const size_t len = CharLength(s, pos);
  const auto b = static_cast<unsigned char>(s[pos]);
  if (len == 1) return b;
  char32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

// The 25 code points with the Unicode White_Space property.
bool IsSpaceProperty(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
}

// True when `s` consists of white space characters only.
bool AllSpace(std::string_view s) {
  // Empty text counts as all space, which CheckTrim relies on when nothing was cut from an end.
  // The len == 0 test must come first: CodePoint needs a well-formed character, and a zero step
  // would loop forever.
  for (size_t i = 0; i < s.size();) {
    const size_t len = CharLength(s, i);
    if (len == 0 || !IsSpaceProperty(CodePoint(s, i))) return false;
    i += len;
  }
  return true;
}

// The characters of `s` as (offset, length) pairs, invalid bytes one by one (length 0).
std::vector<std::pair<size_t, size_t>> Characters(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = CharLength(s, i);
    out.emplace_back(i, len);
    // An invalid byte is recorded with length 0 but still has to be stepped over, or the loop
    // would stay on it.
    i += len == 0 ? 1 : len;
  }
  return out;
}

// Trim is judged from its result alone: what it removed on either side must be all white space,
// and what it kept must neither start nor end with any. Together these leave only one correct
// answer for non-blank text.
void CheckTrim(std::string_view s) {
  const std::string_view t = ovl::text::Trim(s);
  // The result has to be a view into `s` itself, even when empty, because `begin` below is found
  // by subtracting the two data pointers.
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), Show(s));
  const size_t begin = static_cast<size_t>(t.data() - s.data());
  FUZZ_CHECK(AllSpace(s.substr(0, begin)), Show(s));
  FUZZ_CHECK(AllSpace(s.substr(begin + t.size())), Show(s));
  // Nothing trimmable is left at either end.
  const auto chars = Characters(t);
  if (!chars.empty()) {
    const auto [first, first_len] = chars.front();
    // Characters walks from the front, so this is the whole last character and not merely its
    // final byte. An invalid byte at either end is not white space and rightly stops the trimming.
    const auto [last, last_len] = chars.back();
    FUZZ_CHECK(first_len == 0 || !IsSpaceProperty(CodePoint(t, first)), Show(s));
    FUZZ_CHECK(last_len == 0 || !IsSpaceProperty(CodePoint(t, last)), Show(s));
  }
  FUZZ_CHECK(ovl::text::IsBlank(s) == t.empty(), Show(s));
}

// Input and output are compared character by character, not by byte offset, because a case mapping
// can change the encoded length: U+023A takes two bytes and its lower case U+2C65 takes three.
void CheckCase(std::string_view s) {
  const std::string lower = ovl::text::ToLower(s);
  const std::string upper = ovl::text::ToUpper(s);
  if (IsValidUtf8(s)) {
    FUZZ_CHECK(IsValidUtf8(lower), Show(s));
    FUZZ_CHECK(IsValidUtf8(upper), Show(s));
  }
  // ASCII maps byte by byte; other characters keep their number (one-to-one mapping) and
  // invalid bytes stay as they are.
  const auto in = Characters(s);
  const auto low = Characters(lower);
  const auto up = Characters(upper);
  // Must hold before the loop, which uses the same index k in all three lists.
  FUZZ_CHECK(in.size() == low.size() && in.size() == up.size(), Show(s));
  for (size_t k = 0; k < in.size(); ++k) {
    const auto [pos, len] = in[k];
    const auto c = static_cast<unsigned char>(s[pos]);
    if (len == 0) {
      FUZZ_CHECK(low[k].second == 0 && lower[low[k].first] == s[pos], Show(s));
      FUZZ_CHECK(up[k].second == 0 && upper[up[k].first] == s[pos], Show(s));
    } else if (c < 0x80) {
      const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
      const char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
      FUZZ_CHECK(lower[low[k].first] == l && upper[up[k].first] == u, Show(s));
    } else {
      // Only asks for some well-formed character in the same place; which letter it maps to is not
      // compared.
      FUZZ_CHECK(low[k].second > 0 && up[k].second > 0, Show(s));
    }
  }
}

// Decodes at each byte offset, so positions inside a multi-byte character are tried too. Those
// must give U+FFFD with length 1, while a real U+FFFD in the text has length 3, so the length
// tells the two apart.
void CheckRunes(std::string_view s) {
  for (size_t pos = 0; pos < s.size(); ++pos) {
    size_t len = 0;
    const char32_t c = ovl::text::DecodeRune(s, pos, len);
    const size_t want = CharLength(s, pos);
    if (want == 0) {
      FUZZ_CHECK(c == 0xFFFD && len == 1, Show(s) + " at " + std::to_string(pos));
      continue;
    }
    FUZZ_CHECK(len == want && c == CodePoint(s, pos), Show(s) + " at " + std::to_string(pos));
    std::string back;
    ovl::text::AppendRune(back, c);
    FUZZ_CHECK(back == s.substr(pos, len), Show(s));
  }
}

// Text within the limit must come back unchanged. Otherwise the result is a prefix of `s` plus the
// ellipsis, and the prefix may use only what the limit leaves: with limit 8 and "..." that is at
// most 5 bytes.
void CheckShorten(std::string_view s, size_t limit, std::string_view ellipsis) {
  const std::string out = ovl::text::Shorten(s, limit, ellipsis);
  if (s.size() <= limit) {
    FUZZ_CHECK(out == s, Show(s));
    return;
  }
  FUZZ_CHECK(out.size() >= ellipsis.size() && out.ends_with(ellipsis), Show(s));
  const size_t cut = out.size() - ellipsis.size();
  // When the ellipsis alone fills or exceeds the limit, no text is kept and the result is just the
  // ellipsis, which may then be longer than the limit.
  const size_t keep = limit > ellipsis.size() ? limit - ellipsis.size() : 0;
  FUZZ_CHECK(cut <= keep && s.substr(0, cut) == std::string_view(out).substr(0, cut), Show(s));
  // The longest prefix that does not split a character.
  if (IsValidUtf8(s)) {
    FUZZ_CHECK(ovl::fuzz::IsCharBoundary(s, cut), Show(s));
    // `next` is the end of the first character left out; it must lie beyond `keep`, or that
    // character would have fitted. With keep 5 and "abcdéfgh", é covers bytes 4 and 5, so the cut
    // is at 4 and next is 6.
    size_t next = cut;
    if (next < s.size()) next += CharLength(s, next);
    FUZZ_CHECK(next > keep, Show(s) + " cut at " + std::to_string(cut));
    if (IsValidUtf8(ellipsis)) FUZZ_CHECK(IsValidUtf8(out), Show(s));
  }
}

void CheckFixed2(double value) {
  const std::string out = ovl::text::FormatFixed2(value);
  // The formatter has already run by now, so infinities and NaN are exercised too, but their text
  // is not compared.
  if (!std::isfinite(value)) return;
  const size_t point = out.find('.');
  FUZZ_CHECK(point != std::string::npos && point + 3 == out.size(), out);
  const double back = std::strtod(out.c_str(), nullptr);
  // Rounding to two decimals moves a value by at most 0.005. The relative term allows for the
  // precision of a double, whose neighbours lie further apart than that once values grow large.
  FUZZ_CHECK(std::fabs(back - value) <= 0.005 + std::fabs(value) * 1e-15, out);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// strtoll serves as the reference, but it also skips leading blanks and stops quietly at trailing
// text. The syntax is therefore settled first, and strtoll decides only value and range.
void CheckParseInt64(std::string_view s) {
  int64_t value = 0;
  const bool ok = ovl::text::ParseInt64(s, value);
  std::string_view digits = s;
  // Removes one sign at most, so "+-5" fails on the second sign and a lone "-" leaves nothing,
  // which AllDigits refuses.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool syntax = AllDigits(digits);
  if (!syntax) {
    FUZZ_CHECK(!ok, Show(s));
    return;
  }
  const std::string text(s);
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number look out of range. 9223372036854775807 must be accepted and 9223372036854775808
  // refused.
  errno = 0;
  const long long want = std::strtoll(text.c_str(), nullptr, 10);
  const bool in_range = errno != ERANGE;
  FUZZ_CHECK(ok == in_range, Show(s));
  if (ok) FUZZ_CHECK(value == want, Show(s));
}

// Decimal number syntax: sign, digits with an optional point (digits on at least one side),
// optional exponent.
bool IsDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" each count one and pass,
  // while "." counts none and fails.
  size_t digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    digits += i - frac_start;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it: for "1e" or "1e+" the rest is empty and AllDigits
    // returns false.
    if (!AllDigits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

void CheckParseDouble(std::string_view s) {
  double value = 0;
  const bool ok = ovl::text::ParseDouble(s, value);
  // Keeps out forms that strtod would take, such as "inf", "nan", hexadecimal and leading blanks;
  // ParseDouble must refuse them.
  if (!IsDecimal(s)) {
    FUZZ_CHECK(!ok, Show(s));
    return;
  }
  const std::string text(s);
  errno = 0;
  const double want = std::strtod(text.c_str(), nullptr);
  if (ok) FUZZ_CHECK(value == want, Show(s));
  // Acceptance is demanded only for normal results. Zero, subnormal and overflowing numbers may be
  // taken or refused, but a value that is taken must equal strtod's exactly.
  if (errno == 0 && std::isnormal(want)) FUZZ_CHECK(ok, Show(s));
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the alphabet of both encodings first, then that decoding restores the input. "a b"
// becomes "a+b" as a query and "a%20b" as a path, so each must be decoded with its own setting for
// "+".
void CheckEscapes(std::string_view s) {
  const std::string query = ovl::http::QueryEscape(s);
  const std::string path = ovl::http::PathEscape(s);
  for (const std::string* escaped : {&query, &path}) {
    for (size_t i = 0; i < escaped->size(); ++i) {
      const char c = (*escaped)[i];
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      if (c == '%') {
        FUZZ_CHECK(
            i + 2 < escaped->size() && Hex((*escaped)[i + 1]) >= 0 && Hex((*escaped)[i + 2]) >= 0,
            Show(*escaped));
        FUZZ_CHECK(!std::islower(static_cast<unsigned char>((*escaped)[i + 1])) &&
                       !std::islower(static_cast<unsigned char>((*escaped)[i + 2])),
                   Show(*escaped));
        // Steps over the two hex digits just checked; the loop's own increment passes the last of
        // them.
        i += 2;
      } else {
        // The pointer comparison tells which encoding is being read: a bare "+" stands for a space
        // in a query but must not appear in a path.
        FUZZ_CHECK(plain || (c == '+' && escaped == &query), Show(*escaped));
      }
    }
  }
  FUZZ_CHECK(ovl::http::PercentDecode(query, true) == s, Show(s));
  FUZZ_CHECK(ovl::http::PercentDecode(path, false) == s, Show(s));
}

// Decoding any text: %XX with two hex digits is a byte, "+" a space when asked, everything
// else (a malformed escape included) stays.
void CheckDecode(std::string_view s) {
  for (const bool plus : {false, true}) {
    std::string want;
    for (size_t i = 0; i < s.size(); ++i) {
      // Each escape is decoded once and its result is not scanned again: "%2541" gives "%41", not
      // "A". A cut-off "%4" at the end fails the length test and is copied as it is.
      if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
        want += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
        i += 2;
      } else {
        want += plus && s[i] == '+' ? ' ' : s[i];
      }
    }
    FUZZ_CHECK(ovl::http::PercentDecode(s, plus) == want, Show(s));
  }
  // A query splits at "&" (empty parts dropped), then at the first "=".
  const ovl::http::Form pairs = ovl::http::ParseQuery(s);
  size_t k = 0;
  size_t start = 0;
  // The bound includes s.size() so that the part after the last "&" is seen. After it, start is
  // s.size() + 1 and the loop ends; an empty text gives one empty part and no pair.
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    if (amp == std::string_view::npos) amp = s.size();
    const std::string_view part = s.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    FUZZ_CHECK(k < pairs.size(), Show(s));
    const size_t eq = part.find('=');
    // Splitting comes before decoding, so "a%26b=1" is one pair with the key "a&b". Without "=",
    // eq is npos and substr takes the whole part as the key.
    FUZZ_CHECK(pairs[k].first == ovl::http::PercentDecode(part.substr(0, eq), true), Show(s));
    FUZZ_CHECK(pairs[k].second == (eq == std::string_view::npos
                                       ? std::string()
                                       : ovl::http::PercentDecode(part.substr(eq + 1), true)),
               Show(s));
    ++k;
  }
  FUZZ_CHECK(k == pairs.size(), Show(s));
}

// Encoding orders pairs by key, so the round trip is compared with a sorted copy. The sort must be
// stable because repeated keys keep their given order. A pair with both sides empty survives only
// if it is written as "=", since ParseQuery drops empty parts.
void CheckForm(const ovl::http::Form& form) {
  ovl::http::Form sorted = form;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const ovl::http::Form back = ovl::http::ParseQuery(ovl::http::EncodeForm(form));
  FUZZ_CHECK(back == sorted, ovl::http::EncodeForm(form));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The order of these draws defines how input bytes map to values; changing it gives saved inputs
  // another meaning.
  const std::string a = input.ConsumeRandomLengthString(256);
  const std::string b = input.ConsumeRandomLengthString(16);
  // The range goes past the 256 bytes `a` can hold, so both the unchanged and the shortened case
  // can occur.
  const size_t limit = input.ConsumeIntegralInRange<size_t>(0, 300);
  const double number = input.ConsumeFloatingPoint<double>();
  ovl::http::Form form;
  while (form.size() < 8 && input.remaining_bytes() > 0) {
    // Drawn in a statement of its own so that the key is read before the value; two draws as
    // arguments of one call would have no fixed order.
    std::string key = input.ConsumeRandomLengthString(32);
    form.emplace_back(std::move(key), input.ConsumeRandomLengthString(32));
  }
  // Empty unless the form filled up with 8 pairs, as the loop above otherwise runs until no bytes
  // remain.
  const std::string rest = input.ConsumeRemainingBytesAsString();

  for (const std::string* s : {&a, &rest}) {
    CheckTrim(*s);
    CheckCase(*s);
    CheckRunes(*s);
    // Here the ellipsis is arbitrary bytes, possibly invalid UTF-8 or longer than the limit; the
    // next call uses a plain one.
    CheckShorten(*s, limit, b);
    CheckShorten(*s, limit, "...");
    CheckParseInt64(*s);
    CheckParseDouble(*s);
    CheckEscapes(*s);
    CheckDecode(*s);
  }
  std::vector<std::string> items = {a, b, rest};
  const std::string joined = ovl::text::Join(items, b);
  // `b` is both the middle item and the separator, hence three copies of it in a row.
  FUZZ_CHECK(joined == a + b + b + b + rest, Show(joined));
  CheckFixed2(number);
  CheckForm(form);
  return 0;
}
