/*
 * Gives the fuzz targets a way to stop on a broken property, plus reference results to hold the
 * program's own against. ParseStrict runs a one-use recursive-descent parser over the text; its
 * strings go through the same CharLength that IsValidUtf8 steps with, so both judge UTF-8 by one
 * rule. ExpectedYear checks a timestamp field by field and leaves the shift to UTC to the C
 * library. Bad input is reported through return values; only ReportFinding ends the process.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ovl::fuzz {

void ReportFinding(const char* file, int line, const char* condition, std::string_view detail) {
  // The precision bounds the print because a string_view need not end in a NUL.
  std::fprintf(stderr, "\n%s:%d: property failed: %s\n  %.*s\n", file, line, condition,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Reads s[pos] unchecked, so pos must be below s.size(). The lead byte gives the length, its
// payload bits and the smallest code point that needs that length.
size_t CharLength(std::string_view s, size_t pos) {
  const size_t n = s.size();
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(pos);
  if (b < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above can't start a character.
    return 0;
  }
  if (pos + len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (at(pos + i) & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused as overlong; ED A0 80
  // gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = CharLength(s, i);
    // Returning here also keeps the loop from standing still on a length of 0.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool IsCharBoundary(std::string_view whole, size_t pos) {
  // Both ends count as boundaries, a position past the end does not; this also keeps the read
  // below in range.
  if (pos == 0 || pos >= whole.size()) return pos <= whole.size();
  return (static_cast<unsigned char>(whole[pos]) & 0xC0) != 0x80;
}

namespace {

// Recursive descent over one shared position. Each Parse method starts with pos_ on the first
// character of its construct and, on success, leaves it just past the last. After a failure pos_
// is unspecified and nothing backtracks, so false must go straight up to ParseDocument.
class StrictParser {
 public:
  StrictParser(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  std::optional<Value> ParseDocument() {
    Value value;
    SkipSpace();
    if (!ParseValue(value, 0)) return std::nullopt;
    SkipSpace();
    // Also what refuses leading zeros: for "01" ParseNumber takes "0" and the "1" is left over.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The end reads as NUL, which no grammar test matches, so callers can test for a character and
  // step over it without a separate end check.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts the arrays and objects around this value, 0 for the root. With a max_depth_ of 1,
  // "[]" passes and "[[]]" fails.
  bool ParseValue(Value& out, int depth) {
    if (AtEnd()) return false;
    switch (Peek()) {
      case 'n':
        out.kind = Value::Kind::kNull;
        return Literal("null");
      case 't':
        out.kind = Value::Kind::kBool;
        out.boolean = true;
        return Literal("true");
      case 'f':
        out.kind = Value::Kind::kBool;
        out.boolean = false;
        return Literal("false");
      case '"':
        out.kind = Value::Kind::kString;
        return ParseString(out.text);
      case '[':
        return ParseArray(out, depth + 1);
      case '{':
        return ParseObject(out, depth + 1);
      // Characters that start no other value land here too; ParseNumber refuses them for want of a
      // digit.
      default:
        out.kind = Value::Kind::kNumber;
        return ParseNumber(out.text);
    }
  }

  bool Digits() {
    const size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool ParseNumber(std::string& out) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    // The literal is kept unconverted, so "1e999" or a very long integer loses nothing.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Valid results are 0 to 0xFFFF, which leaves -1 free to mean failure.
  int Hex4() {
    if (pos_ + 4 > text_.size()) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // Encodes in the shortest form, as CharLength demands: U+00E9 becomes C3 A9. ParseString has
  // already ruled out surrogates.
  static void Append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads both string values and member names; the caller has checked that pos_ is on a quote.
  bool ParseString(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Unescaped text is taken a whole character at a time, so malformed UTF-8 fails the parse.
        const size_t len = CharLength(text_, pos_);
        if (len == 0) return false;
        out.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      ++pos_;
      if (AtEnd()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const int unit = Hex4();
          if (unit < 0) return false;
          uint32_t cp = static_cast<uint32_t>(unit);
          // A low surrogate is valid only as the second half of a pair, which is consumed below.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!Literal("\\u")) return false;
            const int low = Hex4();
            // Hex4's -1 is below 0xDC00, so bad digits fail here as well.
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // For D83D DE00: 0x3D shifted left by ten is 0xF400, plus 0x200 and 0x10000 gives
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
          }
          Append(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ParseArray(Value& out, int depth) {
    // Tested before any item is read, which bounds the recursion.
    if (depth > max_depth_) return false;
    out.kind = Value::Kind::kArray;
    ++pos_;
    SkipSpace();
    // The empty array is accepted only here. After a comma the loop needs a value, so "[1,]" fails
    // on the bracket.
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth)) return false;
      out.items.push_back(std::move(item));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > max_depth_) return false;
    out.kind = Value::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Refuses a trailing comma too, since "}" is not a quote.
      if (Peek() != '"') return false;
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (Peek() != ':') return false;
      ++pos_;
      SkipSpace();
      Value value;
      if (!ParseValue(value, depth)) return false;
      // Pushed together so that keys[i] names items[i]. Repeated names are all kept, in text
      // order.
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(value));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  std::string_view text_;
  int max_depth_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Value> ParseStrict(std::string_view text, int max_depth) {
  return StrictParser(text, max_depth).ParseDocument();
}

std::string WriteInputFile(std::string_view name, std::string_view bytes) {
  const std::string path =
      "/tmp/ovr-fuzz-" + std::string(name) + "-" + std::to_string(getpid()) + ".json";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first whatever fwrite returned, so the file is closed either way, and an error
  // while flushing counts as failure.
  return std::fclose(f) == 0 && written ? path : std::string();
}

std::string Show(std::string_view bytes, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The limit counts input bytes; an escaped byte takes up to four characters of output.
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // The dots stand outside the closing quote, so they can't be taken for part of the data.
  out += bytes.size() > limit ? "\"..." : "\"";
  return out;
}

namespace {
// Takes exactly count digits and moves pos past them.
bool Digits(std::string_view s, size_t& pos, size_t count, int& out) {
  out = 0;
  for (size_t i = 0; i < count; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    out = out * 10 + (s[pos] - '0');
  }
  return true;
}

}  // namespace

std::string ExpectedYear(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Advances even on a mismatch, which is harmless because callers give up at once.
  auto sep = [&](char c) { return pos < s.size() && s[pos++] == c; };
  if (!Digits(s, pos, 4, year) || !sep('-') || !Digits(s, pos, 2, month) || !sep('-') ||
      !Digits(s, pos, 2, day) || !sep('T')) {
    return "";
  }
  // The hour may have one digit, unlike the other fields: "T9:05:00" is accepted. At most two are
  // taken, so stoi can't overflow.
  const size_t hour_start = pos;
  while (pos < s.size() && pos - hour_start < 2 && s[pos] >= '0' && s[pos] <= '9') ++pos;
  if (pos == hour_start) return "";
  hour = std::stoi(std::string(s.substr(hour_start, pos - hour_start)));
  if (!sep(':') || !Digits(s, pos, 2, minute) || !sep(':') || !Digits(s, pos, 2, second)) {
    return "";
  }
  // Either mark needs at least one digit after it. The fraction is dropped, not rounded.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return "";
  }
  long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const long sign = s[pos++] == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (!Digits(s, pos, 2, zh) || !sep(':') || !Digits(s, pos, 2, zm)) return "";
    // Both limits are inclusive: "+24:60" passes and shifts by 90000 seconds.
    if (zh > 24 || zm > 60) return "";
    offset = sign * (zh * 3600L + zm * 60L);
  } else {
    return "";
  }
  if (pos != s.size()) return "";
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays below. Second 60 is refused, so leap seconds give
  // "".
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return "";
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return "";
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Local time is UTC plus the offset, so it is subtracted: 2025-01-01T00:30:00+01:00 becomes
  // 23:30 on 31 December 2024. timegm ignores the machine's time zone.
  const time_t utc = timegm(&local) - offset;
  std::tm out{};
  // "?" keeps a failed conversion apart from "", which means the text was refused.
  if (gmtime_r(&utc, &out) == nullptr) return "?";
  // The year is not padded: year 0099 gives "99", and a positive offset at the start of year 0000
  // can give "-1".
  return std::to_string(static_cast<long>(out.tm_year) + 1900);
}

}  // namespace ovl::fuzz
