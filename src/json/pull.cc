#include "json/pull.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/grammar.h"

namespace ovl::json {

namespace {

// Writes the UTF-8 form of `cp` at `out` (room for 4 bytes); returns its length.
size_t AppendUTF8(char* out, uint32_t cp) {
  auto byte = [](uint32_t b) { return static_cast<char>(b); };
  if (cp < 0x80) {
    out[0] = byte(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = byte(0xC0 | (cp >> 6));
    out[1] = byte(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = byte(0xE0 | (cp >> 12));
    out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[2] = byte(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (cp >> 18));
  out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
  out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
  out[3] = byte(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

bool IsValidUTF8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

bool PullReader::NextMember(std::string_view& key) {
  if (!More('}')) return false;
  if (!String(key) || !Space() || text_[pos_] != ':') return Failing();
  ++pos_;
  return true;
}

template <bool kKeep>
bool PullReader::StringFrom(size_t start, size_t stop, std::string_view& out) {
  // The unescaped text is never longer than the escaped one: `room` keeps space for what is
  // about to be copied plus the longest escape's bytes (4) after it.
  size_t len = 0;
  char* dst = nullptr;
  auto room = [&](size_t more) {
    if (len + more > scratch_.size()) {
      scratch_.resize(std::max(2 * scratch_.size(), len + more));
    }
    dst = scratch_.data();
  };
  if constexpr (kKeep) {
    room(stop - start + 4);
    std::memcpy(dst, text_.data() + start, stop - start);
    len = stop - start;
  }
  for (;;) {
    if (stop >= text_.size()) return Failing();
    const char c = text_[stop];
    if (c == '"') {
      pos_ = stop + 1;
      out = std::string_view(scratch_.data(), kKeep ? len : 0);
      return true;
    }
    if (c != '\\' || stop + 1 >= text_.size()) return Failing();  // a control character
    const char escaped = text_[stop + 1];
    size_t at = stop + 2;
    char plain = 0;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        plain = escaped;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        const int unit = UnicodeEscapeAt(text_, stop);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return Failing();  // lone low half
        at = stop + 6;
        auto cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a complete pair is taken; the document parser repairs the others.
          const int low = UnicodeEscapeAt(text_, at);
          if (low < 0xDC00 || low > 0xDFFF) return Failing();
          at += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        }
        if constexpr (kKeep) len += AppendUTF8(dst + len, cp);
        break;
      }
      default:
        return Failing();
    }
    if constexpr (kKeep) {
      if (plain != 0) dst[len++] = plain;
    }
    // On to the next stop, copying the plain bytes before it. Escapes come close together
    // in most texts that have them: 16 bytes at a time, each block copied whole (what
    // follows a stop is written over), without a call per run.
#if defined(__SSE2__)
    const __m128i controls = _mm_set1_epi8(0x1F);
    bool found = false;
    while (!found && at + 16 <= text_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
      __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, controls), controls);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      const int mask = _mm_movemask_epi8(hit);
      if constexpr (kKeep) {
        room(16 + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + len), v);
      }
      if (mask == 0) {
        if constexpr (kKeep) len += 16;
        at += 16;
        continue;
      }
      const auto n = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      if constexpr (kKeep) len += n;
      stop = at + n;
      found = true;
    }
    if (found) continue;
#endif
    stop = StringStop(text_, at);
    if constexpr (kKeep) {
      room(stop - at + 4);
      std::memcpy(dst + len, text_.data() + at, stop - at);
      len += stop - at;
    }
  }
}

template bool PullReader::StringFrom<true>(size_t, size_t, std::string_view&);
template bool PullReader::StringFrom<false>(size_t, size_t, std::string_view&);

bool PullReader::NumberToken(std::string_view& token, bool& integer) {
  if (failed_ || !Space()) return Failing();
  const size_t end = NumberRunEnd(text_, pos_);
  token = text_.substr(pos_, end - pos_);
  if (!IsJSONNumber(token, integer) || !EndsToken(end)) return Failing();
  pos_ = end;
  return true;
}

namespace {

// Plain integers of up to 18 digits always fit in int64; longer ones the document parser
// reads its own way.
bool ShortInteger(std::string_view token, int64_t& out) {
  const size_t digits = token.size() - (token[0] == '-' ? 1 : 0);
  if (digits > 18) return false;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
  return error == std::errc() && end == token.data() + token.size();
}

}  // namespace

bool PullReader::Int64Token(int64_t& out) {
  std::string_view token;
  bool integer = false;
  if (!NumberToken(token, integer)) return false;
  // "-0" is a floating-point zero to the document parser.
  if (!integer || token == "-0" || !ShortInteger(token, out)) return Failing();
  return true;
}

bool PullReader::Double(double& out) {
  std::string_view token;
  bool integer = false;
  if (!NumberToken(token, integer)) return false;
  if (integer) {
    // Converted as the document parser converts an integer ("-0" is 0).
    int64_t value = 0;
    if (!ShortInteger(token, value)) return Failing();
    out = static_cast<double>(value);
    return true;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
    return Failing();
  }
  // A non-zero number that came out as zero or subnormal underflowed: not taken here.
  if (value != 0 ? std::fpclassify(value) == FP_SUBNORMAL
                 : token.find_first_of("123456789") != std::string_view::npos) {
    return Failing();
  }
  out = value;
  return true;
}

bool PullReader::Literal(std::string_view word) {
  if (failed_ || !Space() || text_.compare(pos_, word.size(), word) != 0 ||
      !EndsToken(pos_ + word.size())) {
    return Failing();
  }
  pos_ += word.size();
  return true;
}

bool PullReader::Skip() {
  const size_t depth = open_.size();
  for (;;) {
    // A value starts here.
    bool opened = false;
    switch (Peek()) {
      case Kind::kObject: {
        std::string_view key;
        if (!BeginObject()) return false;
        opened = NextMember(key);
        break;
      }
      case Kind::kArray:
        if (!BeginArray()) return false;
        opened = NextItem();
        break;
      case Kind::kString:
        if (!SkipString()) return false;
        break;
      case Kind::kNumber: {
        std::string_view token;
        bool integer = false;
        if (!NumberToken(token, integer)) return false;
        break;
      }
      case Kind::kTrue:
        if (!Literal("true")) return false;
        break;
      case Kind::kFalse:
        if (!Literal("false")) return false;
        break;
      case Kind::kNull:
        if (!Literal("null")) return false;
        break;
      case Kind::kNone:
        return Failing();
    }
    if (failed_) return false;
    if (opened) continue;  // the first member or item of a new container
    // The value is complete: close the containers that end here, up to the one Skip
    // started in.
    for (;;) {
      if (open_.size() == depth) return true;
      const bool object = (static_cast<unsigned char>(open_.back()) & kObject) != 0;
      std::string_view key;
      const bool more = object ? NextMember(key) : NextItem();
      if (failed_) return false;
      if (more) break;
    }
  }
}

}  // namespace ovl::json
