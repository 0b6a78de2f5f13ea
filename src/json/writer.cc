#include "json/writer.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/scan.h"

namespace ovl::json {
namespace {

// The buffer of a stream-backed writer goes to the stream once it holds this many bytes.
constexpr size_t kFlushThreshold = 64 * 1024;

// For each byte: 0 when it is copied into a string as is, 1 when it is ASCII that needs an
// escape, 2 when it starts (or continues) a multi-byte sequence that must be checked.
constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = MakeByteClasses();

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default:
      break;
  }
  // Other control characters and the HTML-sensitive "<", ">", "&".
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

// Appends the number text of `value` (finite) without allocating: the shortest digits that
// read back as `value`, laid out in fixed notation from 1e-6 up to 1e21 and in exponent
// notation outside. The digits come from the scientific form, because the fixed form of
// to_chars writes every digit of large integers (1.2345678901234568e20 would come out as
// 123456789012345683968 instead of 123456789012345680000).
void AppendNumber(std::string& out, double value) {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  size_t n = static_cast<size_t>(res.ptr - buf);
  const double abs = std::fabs(value);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // to_chars writes at least two exponent digits ("1e-07"); the short form is "1e-7".
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Split "-d.ddde+XX" into the sign, the digits and the position of the decimal point.
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  size_t nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), buf + n, exp);
  const int point = exp + 1;  // digits before the decimal point (may be <= 0)
  if (point > 0) {
    const size_t whole = std::min(nd, static_cast<size_t>(point));
    out.append(digits, whole);
    out.append(static_cast<size_t>(point) - whole, '0');
    if (nd > whole) {
      out.push_back('.');
      out.append(digits + whole, nd - whole);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  }
}

}  // namespace

size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const size_t left = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

namespace {

// The length of the leading run of `p`..`end` that is copied into a JSON string as it is:
// printable ASCII other than '"', '\\', '<', '>' and '&', and, when `valid_utf8`, also
// every byte from 0x80 up but 0xE2 (which may start U+2028 or U+2029). Looks at 16 bytes at
// a time.
size_t PlainRun(const unsigned char* p, const unsigned char* end, bool valid_utf8) {
  const std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
  return valid_utf8 ? FindStop<StopAlso::kControls, 0xE2, '"', '\\', '<', '>', '&'>(text, 0)
                    : FindStop<StopAlso::kControlsAndHigh, '"', '\\', '<', '>', '&'>(text, 0);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Short texts (member names, paths, ids, counts) are mostly plain ASCII: checked byte by
  // byte and appended in one piece.
  if (text.size() < 64) {
    const auto* q = p;
    while (q < end && kByteClass[*q] == 0) ++q;
    if (q == end) {
      const size_t at = out.size();
      out.resize(at + text.size() + 2);
      char* dst = out.data() + at;
      dst[0] = '"';
      if (!text.empty()) std::memcpy(dst + 1, text.data(), text.size());
      dst[text.size() + 1] = '"';
      return;
    }
  }
  out.push_back('"');
  const auto* run = p;  // start of the bytes not yet appended
  // Checked once for the whole text, so that runs of non-ASCII text need no checks of their
  // own (long texts in other scripts are common in exports). Short texts (names, paths,
  // ids) are cheaper to check character by character where they are not ASCII.
  const bool valid_utf8 = text.size() >= 64 && simdjson::validate_utf8(text.data(), text.size());
  while (p < end) {
    p += PlainRun(p, end, valid_utf8);
    if (p == end) break;
    const unsigned char cls = kByteClass[*p];
    if (cls == 2) {
      const size_t n = Utf8SequenceLength(p, end);
      // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript: escape them.
      const bool line_sep = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (n != 0 && !line_sep) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (n == 0) {
        out.append("\\ufffd");
        p += 1;
      } else {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    AppendEscape(out, *p);
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out.push_back('"');
}

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  AppendNumber(out, value);
  return out;
}

Writer::Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

Writer::Writer(std::ostream& out, Layout layout) : out_(own_), stream_(&out), layout_(layout) {
  own_.reserve(kFlushThreshold + kFlushThreshold / 4);
}

namespace {

// A separator, a line feed and the indentation of up to kMostIndented levels, from which
// BeforeValue and NewLine take what they need in one piece.
constexpr size_t kMostIndented = 64;
constexpr std::array<char, 2 + 2 * kMostIndented> MakeBreak() {
  std::array<char, 2 + 2 * kMostIndented> t{};
  t[0] = ',';
  t[1] = '\n';
  for (size_t i = 2; i < t.size(); ++i) t[i] = ' ';
  return t;
}
constexpr std::array<char, 2 + 2 * kMostIndented> kBreak = MakeBreak();

// Appends ",", when `comma`, then a line feed and the indentation of `depth` levels.
void AppendBreak(std::string& out, bool comma, size_t depth) {
  if (depth <= kMostIndented) {
    out.append(kBreak.data() + (comma ? 0 : 1), (comma ? 2 : 1) + 2 * depth);
    return;
  }
  if (comma) out.push_back(',');
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

}  // namespace

void Writer::NewLine() {
  if (layout_ != Layout::kIndented) return;
  AppendBreak(out_, false, counts_.size());
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  const bool comma = counts_.back()++ > 0;
  if (layout_ == Layout::kIndented) {
    AppendBreak(out_, comma, counts_.size());
  } else if (comma) {
    out_.push_back(',');
  }
}

void Writer::MaybeFlush() {
  if (stream_ != nullptr && own_.size() >= kFlushThreshold) Flush();
}

void Writer::Flush() {
  if (stream_ == nullptr || own_.empty()) return;
  stream_->write(own_.data(), static_cast<std::streamsize>(own_.size()));
  own_.clear();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::EndObject() {
  const int64_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) NewLine();
  out_.push_back('}');
  MaybeFlush();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  const int64_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) NewLine();
  out_.push_back(']');
  MaybeFlush();
}

void Writer::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name);
  if (layout_ == Layout::kIndented) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
  MaybeFlush();
}

void Writer::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(end - buf));
  MaybeFlush();
}

void Writer::Double(double value) {
  BeforeValue();
  if (std::isfinite(value)) {
    AppendNumber(out_, value);
  } else {
    out_.append("null");
  }
  MaybeFlush();
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  MaybeFlush();
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
  MaybeFlush();
}

void Writer::StringArray(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& item : items) String(item);
  EndArray();
}

}  // namespace ovl::json
