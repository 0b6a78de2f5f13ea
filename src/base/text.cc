#include "base/text.h"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ovl::text {

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t DecodeRune(std::string_view s, size_t pos, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  utf8proc_int32_t cp = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos);
  const utf8proc_ssize_t n =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0 || cp < 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void AppendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string_view Trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    const char32_t c = DecodeRune(s, begin, len);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsWhiteSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most 3 continuation bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len = 0;
    const char32_t c = DecodeRune(s, start, len);
    if (start + len != end) {
      // The trailing bytes do not form one character: they are not white space.
      break;
    }
    if (!IsWhiteSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

template <class Map>
std::string MapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(map(b)));
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t c = DecodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) {
      out.push_back(s[i]);  // invalid byte: kept as it is
    } else {
      AppendRune(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(c))));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapCase(s, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapCase(s, [](utf8proc_int32_t c) {
    // utf8proc maps U+00DF to U+1E9E; the simple mapping leaves it alone.
    return c == 0xDF ? c : utf8proc_toupper(c);
  });
}

std::string Shorten(std::string_view s, size_t limit, std::string_view ellipsis) {
  if (s.size() <= limit) return std::string(s);
  const size_t keep = limit > ellipsis.size() ? limit - ellipsis.size() : 0;
  // Back off to a character boundary: never leave a partial multi-byte character behind.
  size_t cut = 0;
  for (size_t i = 0; i < keep;) {
    size_t len = 0;
    DecodeRune(s, i, len);
    if (i + len > keep) break;
    i += len;
    cut = i;
  }
  std::string out(s.substr(0, cut));
  out.append(ellipsis);
  return out;
}

std::string CutQuote(std::string_view s) {
  if (s.size() <= kQuoteLimit) return std::string(s);
  size_t cut = 0;
  for (size_t i = 0; i < kQuoteLimit;) {
    size_t len = 0;
    DecodeRune(s, i, len);
    if (i + len > kQuoteLimit) break;
    i += len;
    cut = i;
  }
  std::string out(s.substr(0, cut));
  out.append("... (").append(std::to_string(s.size() - cut)).append(" more bytes)");
  return out;
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0x0F]);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto low = static_cast<unsigned char>(s[i + 1]);
      out.append("\\u00").append(1, kHex[low >> 4]).append(1, kHex[low & 0x0F]);
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string FormatFixed2(double value) {
  // printf rounds the exact binary value, so exact ties (0.125) go to even and everything
  // else to nearest; that is the rounding wanted here.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  if (*begin == '+') ++begin;
  // One sign at most: from_chars would read "-1" after the "+" of "+-1".
  if (begin == s.data() + s.size() || (begin != s.data() && *begin == '-')) return false;
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  if (*begin == '+') ++begin;
  // One sign at most: from_chars would read "-1" after the "+" of "+-1".
  if (begin == s.data() + s.size() || (begin != s.data() && *begin == '-')) return false;
  const auto [ptr, ec] =
      std::from_chars(begin, s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

}  // namespace ovl::text
