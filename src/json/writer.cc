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

// The escape of each ASCII byte that needs one (size 0 for the others and past ASCII), padded
// to 8 bytes so that it is copied whole: a text of many lines has an escape every few dozen
// bytes.
struct AsciiEscape {
  char bytes[8];
  unsigned char size;
};
constexpr std::array<AsciiEscape, 256> MakeAsciiEscapes() {
  std::array<AsciiEscape, 256> t{};
  for (int c = 0; c < 128; ++c) {
    if (kByteClass[c] != 1) continue;
    AsciiEscape& e = t[c];
    e.bytes[0] = '\\';
    char short_form = 0;
    switch (c) {
      case '"':
      case '\\':
        short_form = static_cast<char>(c);
        break;
      case '\n':
        short_form = 'n';
        break;
      case '\r':
        short_form = 'r';
        break;
      case '\t':
        short_form = 't';
        break;
      case '\b':
        short_form = 'b';
        break;
      case '\f':
        short_form = 'f';
        break;
      default:
        break;
    }
    if (short_form != 0) {
      e.bytes[1] = short_form;
      e.size = 2;
    } else {
      // Other control characters and the HTML-sensitive "<", ">", "&".
      e.bytes[1] = 'u';
      e.bytes[2] = '0';
      e.bytes[3] = '0';
      e.bytes[4] = kHex[c >> 4];
      e.bytes[5] = kHex[c & 0xF];
      e.size = 6;
    }
  }
  return t;
}
constexpr std::array<AsciiEscape, 256> kAsciiEscape = MakeAsciiEscapes();

// Room that Put leaves after what it appends, so that CopyPadded may write past the end.
constexpr size_t kSlack = 16;

// Appends `n` bytes, which `fill` writes from the pointer it is given, in one piece. `fill`
// may write up to kSlack bytes more, which are not kept.
template <class Fill>
void Put(std::string& out, size_t n, Fill fill) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + n + kSlack, [&](char* p, size_t) {
    fill(p + at);
    return at + n;
  });
}

// Copies `n` bytes in 16-byte pieces: `src` must be readable, and `dst` writable, for `n`
// rounded up to 16. Short copies of varying length cost a call or a slow string move
// otherwise.
[[gnu::always_inline]] inline void CopyPadded(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
}

// Copies `n` bytes (any number) without a call for the short ones, reading nothing past
// `src + n`.
[[gnu::always_inline]] inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(dst, src, n);
      return;
    }
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, src + i, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Whether `text` is short and goes into a JSON string as it is (no byte needs an escape or
// a check): the usual member names, paths, ids and counts.
bool PlainShort(std::string_view text) {
  const size_t n = text.size();
  if (n >= 64) return false;
#if defined(__SSE2__)
  if (n >= 16) {
    // 16 bytes at a time, the last block overlapping the one before it. As signed bytes,
    // the controls and the bytes from 0x80 up are exactly those below 0x20.
    auto plain = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      hit = _mm_or_si128(hit, _mm_or_si128(eq('"'), eq('\\')));
      hit = _mm_or_si128(hit, _mm_or_si128(eq('<'), _mm_or_si128(eq('>'), eq('&'))));
      return _mm_movemask_epi8(hit) == 0;
    };
    for (size_t at = 0; at + 16 < n; at += 16) {
      if (!plain(at)) return false;
    }
    return plain(n - 16);
  }
#endif
  for (const char c : text) {
    if (kByteClass[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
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

#if defined(__SSE2__)
__m128i Load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The bytes of the 16 at `p` (whose value is `v`; 18 bytes must be readable) that a valid
// UTF-8 text cannot copy into a JSON string as they are, one bit each: controls, '"',
// '\\', '<', '>', '&', and the first byte of U+2028 and U+2029. E2 starts many common
// characters (dashes, quotes, ellipses, symbols): it counts only where the two bytes after
// it make a line or paragraph separator.
int StopMask(const unsigned char* p, __m128i v) {
  const __m128i controls = _mm_set1_epi8(0x1F);
  auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls);
  hit = _mm_or_si128(hit, _mm_or_si128(eq(v, '"'), eq(v, '\\')));
  hit = _mm_or_si128(hit, _mm_or_si128(eq(v, '<'), _mm_or_si128(eq(v, '>'), eq(v, '&'))));
  const __m128i separator =
      _mm_and_si128(_mm_and_si128(eq(v, '\xE2'), eq(Load16(p + 1), '\x80')),
                    eq(_mm_or_si128(Load16(p + 2), _mm_set1_epi8(1)), '\xA9'));
  return _mm_movemask_epi8(_mm_or_si128(hit, separator));
}
#endif

// The length of the leading run of `p`..`end` that is copied into a JSON string as it is:
// printable ASCII other than '"', '\\', '<', '>' and '&', and, when `valid_utf8`, also
// every byte from 0x80 up except the first of U+2028 and U+2029 (E2 80 A8 and E2 80 A9).
// Looks at 16 bytes at a time.
size_t PlainRun(const unsigned char* p, const unsigned char* end, bool valid_utf8) {
  const std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
  if (!valid_utf8) return FindStop<StopAlso::kControlsAndHigh, '"', '\\', '<', '>', '&'>(text, 0);
  size_t pos = 0;
#if defined(__SSE2__)
  while (pos + 18 <= text.size()) {
    const int mask = StopMask(p + pos, Load16(p + pos));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  return FindStop<StopAlso::kControls, 0xE2, '"', '\\', '<', '>', '&'>(text, pos);
}

}  // namespace

namespace {

// The escape of the byte at `p`, which PlainRun stopped at, written at `dst` (room for 6
// bytes); sets `used` to the bytes of the text it stands for (a valid multi-byte sequence
// other than U+2028 and U+2029 is copied as it is). Returns the bytes written.
size_t EscapeAt(const unsigned char* p, const unsigned char* end, char* dst, size_t& used) {
  const unsigned char c = *p;
  used = 1;
  if (kByteClass[c] == 2) {
    const size_t n = Utf8SequenceLength(p, end);
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript: escape them.
    const bool line_sep = n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
    if (n != 0 && !line_sep) {
      used = n;
      std::memcpy(dst, p, n);
      return n;
    }
    if (n == 0) {
      std::memcpy(dst, "\\ufffd", 6);
    } else {
      std::memcpy(dst, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      used = 3;
    }
    return 6;
  }
  const AsciiEscape& escape = kAsciiEscape[c];
  std::memcpy(dst, escape.bytes, escape.size);
  return escape.size;
}

// The text taken per step of AppendQuoted: its escaped form (at most 6 bytes per byte) is
// written straight into room made for it, which stays small however long the text is.
constexpr size_t kQuoteStep = 4096;

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  // Short texts (member names, paths, ids, counts) are mostly plain ASCII: checked byte by
  // byte and appended in one piece.
  if (PlainShort(text)) {
    Put(out, text.size() + 2, [&](char* dst) {
      dst[0] = '"';
      CopyShort(dst + 1, text.data(), text.size());
      dst[text.size() + 1] = '"';
    });
    return;
  }
  // Checked once for the whole text, so that runs of non-ASCII text need no checks of their
  // own (long texts in other scripts are common in exports). Short texts (names, paths,
  // ids) are cheaper to check character by character where they are not ASCII.
  const bool valid_utf8 = text.size() >= 64 && simdjson::validate_utf8(text.data(), text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.push_back('"');
  while (p < end) {
    // A step may end up to 3 bytes past `step_end`, to finish a sequence it began.
    const auto* const step_end =
        end - p > static_cast<ptrdiff_t>(kQuoteStep) ? p + kQuoteStep : end;
    const size_t at = out.size();
    // Room for each byte's longest escape, and for the 16 bytes a block copy may write past
    // what it keeps.
    out.resize_and_overwrite(
        at + 6 * static_cast<size_t>(step_end - p + 3) + 16, [&](char* buf, size_t) {
          char* dst = buf + at;
          while (p < step_end) {
#if defined(__SSE2__)
            // 16 bytes at a time, copied whole: what follows a stop
            // is written over.
            if (valid_utf8 && step_end - p >= 32) {
              const __m128i v = Load16(p);
              unsigned stops = static_cast<unsigned>(StopMask(p, v));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
              // Each stop of the block in turn: the plain bytes before it are already in
              // place, the usual stops (a line break, a quote) take their escape from the
              // table, written whole, and the rest of the block is copied again after it.
              // The room left for 6 bytes per byte covers each 8- or 16-byte write, and the
              // 32 bytes ahead each read.
              size_t done = 0;  // bytes of the block written
              while (stops != 0) {
                const auto n = static_cast<size_t>(__builtin_ctz(stops));
                dst += n - done;
                if (p[n] >= 0x80) {
                  // A line or paragraph separator: escaped by EscapeAt, then a new block.
                  p += n;
                  size_t used = 0;
                  dst += EscapeAt(p, end, dst, used);
                  p += used;
                  done = 0;
                  break;
                }
                const AsciiEscape& escape = kAsciiEscape[p[n]];
                std::memcpy(dst, escape.bytes, 8);
                dst += escape.size;
                done = n + 1;
                stops &= stops - 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Load16(p + done));
              }
              if (stops == 0) {
                dst += 16 - done;
                p += 16;
              }
              continue;
            }
#endif
            const size_t run = PlainRun(p, step_end, valid_utf8);
            std::memcpy(dst, p, run);
            dst += run;
            p += run;
            if (p == step_end) break;
            size_t used = 0;
            dst += EscapeAt(p, end, dst, used);
            p += used;
          }
          return static_cast<size_t>(dst - buf);
        });
  }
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
// the writer takes what it needs in one piece (padded for CopyPadded).
constexpr size_t kMostIndented = 64;
constexpr size_t kBreakSize = 2 + 2 * kMostIndented;
constexpr std::array<char, kBreakSize + kSlack> MakeBreak() {
  std::array<char, kBreakSize + kSlack> t{};
  t[0] = ',';
  t[1] = '\n';
  for (size_t i = 2; i < t.size(); ++i) t[i] = ' ';
  return t;
}
constexpr std::array<char, kBreakSize + kSlack> kBreak = MakeBreak();

// Appends what goes before a value or a closing bracket at `depth` levels: "," when
// `comma`, then, in the indented layout, a line feed and the indentation; then `tail`
// (at most kSlack bytes).
void AppendBreak(std::string& out, Layout layout, bool comma, size_t depth, std::string_view tail) {
  if (layout == Layout::kIndented && depth > kMostIndented) {
    if (comma) out.push_back(',');
    out.push_back('\n');
    out.append(2 * depth, ' ');
    out.append(tail);
    return;
  }
  const size_t skip = comma ? 0 : 1;
  const size_t n = layout == Layout::kIndented ? 2 - skip + 2 * depth : 1 - skip;
  Put(out, n + tail.size(), [&](char* p) {
    CopyPadded(p, kBreak.data() + skip, n);
    CopyShort(p + n, tail.data(), tail.size());
  });
}

}  // namespace

void Writer::Open(char bracket) {
  if (after_key_) {
    after_key_ = false;
    out_.push_back(bracket);
  } else if (counts_.empty()) {
    out_.push_back(bracket);
  } else {
    const bool comma = counts_.back()++ > 0;
    AppendBreak(out_, layout_, comma, counts_.size(), std::string_view(&bracket, 1));
  }
  counts_.push_back(0);
}

void Writer::Close(char bracket) {
  const int64_t n = counts_.back();
  counts_.pop_back();
  if (n > 0 && layout_ == Layout::kIndented) {
    AppendBreak(out_, layout_, false, counts_.size(), std::string_view(&bracket, 1));
  } else {
    out_.push_back(bracket);
  }
  MaybeFlush();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  const bool comma = counts_.back()++ > 0;
  if (layout_ == Layout::kIndented || comma) AppendBreak(out_, layout_, comma, counts_.size(), {});
}

void Writer::Flush() {
  if (stream_ == nullptr || own_.empty()) return;
  stream_->write(own_.data(), static_cast<std::streamsize>(own_.size()));
  own_.clear();
}

void Writer::Raw(std::string_view piece) {
  if (stream_ != nullptr && piece.size() >= kFlushThreshold) {
    // Large pieces go to the stream as they are, without a copy into the buffer.
    Flush();
    stream_->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return;
  }
  out_.append(piece);
  MaybeFlush();
}

void Writer::CountItems(int64_t count) {
  if (!counts_.empty()) counts_.back() += count;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

bool Writer::PlainMember(std::string_view name, std::string_view value, bool quoted) {
  if (after_key_ || counts_.empty() || counts_.size() > kMostIndented || !PlainShort(name) ||
      (quoted && !PlainShort(value))) {
    return false;
  }
  const bool comma = counts_.back()++ > 0;
  const bool indented = layout_ == Layout::kIndented;
  // kBreak starts with the comma, then the line feed and the indentation.
  const size_t skip = comma ? 0 : 1;
  const size_t brk = indented ? (comma ? 2 : 1) + 2 * counts_.size() : (comma ? 1 : 0);
  const size_t quotes = quoted ? 2 : 0;
  Put(out_, brk + name.size() + (indented ? 4 : 3) + value.size() + quotes, [&](char* p) {
    CopyPadded(p, kBreak.data() + skip, brk);
    p += brk;
    *p++ = '"';
    CopyShort(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    if (indented) *p++ = ' ';
    if (quoted) *p++ = '"';
    CopyShort(p, value.data(), value.size());
    p += value.size();
    if (quoted) *p = '"';
  });
  return true;
}

bool Writer::PlainObject(std::initializer_list<PlainPart> members) {
  if (after_key_ || counts_.empty() || counts_.size() + 1 > kMostIndented || members.size() == 0)
    return false;
  for (const PlainPart& m : members) {
    if (!PlainShort(m.name) || (m.quoted && !PlainShort(m.value))) return false;
  }
  const bool indented = layout_ == Layout::kIndented;
  const size_t depth = counts_.size();
  const bool comma = counts_.back() > 0;
  // Before the object, as BeforeValue writes it; each member on a line of its own one level
  // deeper; the closing brace on a line of its own (kBreak: ",", "\n", then the spaces).
  const size_t before = indented ? (comma ? 2 : 1) + 2 * depth : (comma ? 1 : 0);
  size_t size = before + 2;  // and the braces
  for (const PlainPart& m : members) {
    const size_t sep = indented ? 2 + 2 * (depth + 1) : 1;  // ",\n" and the indentation
    size += sep + m.name.size() + (indented ? 4 : 3) + m.value.size() + (m.quoted ? 2 : 0);
  }
  size -= 1;  // the first member has no comma before it
  if (indented) size += 1 + 2 * depth;
  ++counts_.back();
  Put(out_, size, [&](char* p) {
    CopyPadded(p, kBreak.data() + (comma ? 0 : 1), before);
    p += before;
    *p++ = '{';
    bool first = true;
    for (const PlainPart& m : members) {
      if (indented) {
        const size_t n = (first ? 1 : 2) + 2 * (depth + 1);
        CopyPadded(p, kBreak.data() + (first ? 1 : 0), n);
        p += n;
      } else if (!first) {
        *p++ = ',';
      }
      first = false;
      *p++ = '"';
      CopyShort(p, m.name.data(), m.name.size());
      p += m.name.size();
      *p++ = '"';
      *p++ = ':';
      if (indented) *p++ = ' ';
      if (m.quoted) *p++ = '"';
      CopyShort(p, m.value.data(), m.value.size());
      p += m.value.size();
      if (m.quoted) *p++ = '"';
    }
    if (indented) {
      CopyPadded(p, kBreak.data() + 1, 1 + 2 * depth);
      p += 1 + 2 * depth;
    }
    *p = '}';
  });
  MaybeFlush();
  return true;
}

void Writer::Key(std::string_view name) {
  // The usual case, a plain name in an object, in one piece with the separator and
  // indentation before it; the value follows.
  if (PlainMember(name, {}, false)) {
    after_key_ = true;
    return;
  }
  BeforeValue();
  AppendQuoted(out_, name);
  if (layout_ == Layout::kIndented) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::Member(std::string_view name, std::string_view text) {
  if (PlainMember(name, text, true)) {
    MaybeFlush();
    return;
  }
  Key(name);
  String(text);
}

void Writer::Member(std::string_view name, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (PlainMember(name, std::string_view(buf, static_cast<size_t>(end - buf)), false)) {
    MaybeFlush();
    return;
  }
  Key(name);
  Int(value);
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
