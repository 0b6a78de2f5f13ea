#include "json/pull.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/grammar.h"

namespace ovl::json {

namespace {

// What may follow a number or a literal: a space, a separator, or the end of the text.
bool EndsToken(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  const char c = text[pos];
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == '}' || c == ']';
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool IsValidUTF8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

bool PullReader::Open(char c, unsigned char kind) {
  if (failed_ || !Space() || text_[pos_] != c || open_.size() >= kMostOpen) return Failing();
  ++pos_;
  open_.push_back(static_cast<char>(kFirst | kind));
  return true;
}

bool PullReader::BeginObject() { return Open('{', kObject); }
bool PullReader::BeginArray() { return Open('[', 0); }

bool PullReader::NextMember(std::string_view& key) {
  if (!More('}')) return false;
  if (!String(key) || !Space() || text_[pos_] != ':') return Failing();
  ++pos_;
  return true;
}

bool PullReader::StringFrom(size_t start, size_t stop, std::string_view& out) {
  scratch_.clear();
  for (;;) {
    if (stop >= text_.size()) return Failing();
    scratch_.append(text_.data() + start, stop - start);
    const char c = text_[stop];
    if (c == '"') {
      pos_ = stop + 1;
      out = scratch_;
      return true;
    }
    if (c != '\\' || stop + 1 >= text_.size()) return Failing();  // a control character
    const char escaped = text_[stop + 1];
    size_t next = stop + 2;
    switch (escaped) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(escaped);
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        const int unit = UnicodeEscapeAt(text_, stop);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return Failing();  // lone low half
        next = stop + 6;
        auto cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a complete pair is taken; the document parser repairs the others.
          const int low = UnicodeEscapeAt(text_, next);
          if (low < 0xDC00 || low > 0xDFFF) return Failing();
          next += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        }
        AppendUTF8(scratch_, cp);
        break;
      }
      default:
        return Failing();
    }
    start = next;
    stop = StringStop(text_, start);
  }
}

bool PullReader::NumberToken(std::string_view& token, bool& integer) {
  if (failed_ || !Space()) return Failing();
  const size_t end = NumberRunEnd(text_, pos_);
  token = text_.substr(pos_, end - pos_);
  if (!IsJSONNumber(token, integer) || !EndsToken(text_, end)) return Failing();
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

bool PullReader::Int64(int64_t& out) {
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
      !EndsToken(text_, pos_ + word.size())) {
    return Failing();
  }
  pos_ += word.size();
  return true;
}

bool PullReader::Null() { return Literal("null"); }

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
      case Kind::kString: {
        std::string_view text;
        if (!String(text)) return false;
        break;
      }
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
