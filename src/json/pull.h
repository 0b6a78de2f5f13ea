#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "json/scan.h"

// Reading a JSON text held in memory token by token, in place, for answers large enough
// that a parsed document beside them would double the memory a command needs.
namespace ovl::json {

// A reader that takes one JSON value apart as the caller asks for its pieces. It accepts a
// strict subset of what the document parser (json_reader.h) reads the same way: anything it
// does not take as it stands (bad syntax, invalid UTF-8, lone surrogates, numbers out of
// range or of another kind than asked for, nesting deeper than kMostOpen) makes it fail,
// and every later call fails too. A caller that saw failed() then reads the text with the
// document parser, whose results and messages are the reference. The text must be valid
// UTF-8 (IsValidUTF8); the reader does not check it again.
class PullReader {
 public:
  enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kNone };

  // Containers nested deeper than this make the reader fail.
  static constexpr size_t kMostOpen = 1000;

  explicit PullReader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }

  // The kind of the next value, spaces skipped; kNone at the end of the text or on failure.
  Kind Peek() {
    if (failed_ || !Space()) return Kind::kNone;
    switch (text_[pos_]) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case 'n':
        return Kind::kNull;
      default:
        return text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9') ? Kind::kNumber
                                                                                : Kind::kNone;
    }
  }

  // Consumes '{' / '[' and opens the container.
  bool BeginObject() { return Open('{', kObject); }
  bool BeginArray() { return Open('[', 0); }
  // In an open object: the next member's name (unescaped; valid until the next string is
  // read), its ':' consumed. False at the closing '}' (consumed) or on failure.
  bool NextMember(std::string_view& key);
  // In an open object: when the next member is written compactly as `quoted_key` (the name
  // in quotes and the colon, as "\"path\":"), with nothing but its ',' before it, consumes
  // it and returns true. Otherwise consumes nothing and returns false, and the caller reads
  // the member with NextMember. Answers that come in the usual compact layout are read by
  // this alone, without taking each name apart.
  bool TryMember(std::string_view quoted_key) {
    if (failed_ || open_.empty()) return false;
    auto& top = reinterpret_cast<unsigned char&>(open_.back());
    size_t at = pos_;
    if ((top & kFirst) == 0) {
      if (at >= text_.size() || text_[at] != ',') return false;
      ++at;
    }
    if (text_.size() - at < quoted_key.size() ||
        !SameBytes(text_.data() + at, quoted_key.data(), quoted_key.size())) {
      return false;
    }
    top &= static_cast<unsigned char>(~kFirst);
    pos_ = at + quoted_key.size();
    return true;
  }
  // In an open array: true when another item follows. False at the closing ']' (consumed)
  // or on failure.
  bool NextItem() { return More(']'); }

  // Scalars. String: the unescaped text, valid until the next string is read.
  bool String(std::string_view& out) { return ReadString<true>(out); }
  // A string checked as String checks it, without unescaping it anywhere.
  bool SkipString() {
    std::string_view unused;
    return ReadString<false>(unused);
  }
  // The text from the reader's position on, for a caller that recognises a whole object
  // there by itself (a small record in its usual layout); empty after a failure.
  std::string_view Ahead() const { return failed_ ? std::string_view() : text_.substr(pos_); }
  // Moves past the `n` bytes of the object the caller recognised at Ahead(), as reading
  // it member by member would. False, with nothing consumed, where that object could not
  // be opened (past kMostOpen).
  bool SkipRecognised(size_t n) {
    if (failed_ || open_.size() >= kMostOpen || n > text_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  // Whether `s` lies in the text being read rather than in the reader's own buffer (a
  // string with escapes): then it stays valid as long as the text does.
  bool InText(std::string_view s) const {
    const std::less_equal<const char*> at_most;
    return at_most(text_.data(), s.data()) &&
           at_most(s.data() + s.size(), text_.data() + text_.size());
  }
  // A number written as an integer that fits in int64.
  bool Int64(int64_t& out) {
    // Most are small and plain: up to 18 digits, no sign, right where the reader stands.
    if (!failed_ && pos_ < text_.size()) {
      const char* const begin = text_.data() + pos_;
      const char* const end = text_.data() + text_.size();
      const char* p = begin;
      if (*p >= '1' && *p <= '9') {
        int64_t value = 0;
        while (p < end && p - begin < 18 && *p >= '0' && *p <= '9')
          value = value * 10 + (*p++ - '0');
        if (EndsToken(static_cast<size_t>(p - text_.data()))) {
          out = value;
          pos_ = static_cast<size_t>(p - text_.data());
          return true;
        }
      } else if (*p == '0' && EndsToken(pos_ + 1)) {
        out = 0;
        ++pos_;
        return true;
      }
    }
    return Int64Token(out);
  }
  // Any number that converts to a finite double without loss of range.
  bool Double(double& out);
  bool Null() {
    if (!failed_ && text_.size() - pos_ >= 4 && SameBytes(text_.data() + pos_, "null", 4) &&
        EndsToken(pos_ + 4)) {
      pos_ += 4;
      return true;
    }
    return Literal("null");
  }
  // Consumes the next value whatever it is.
  bool Skip();
  // True when nothing but spaces is left (and nothing failed).
  bool AtEnd() { return !failed_ && !Space(); }

 private:
  // Skips spaces; false at the end of the text.
  bool Space() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    return pos_ < text_.size();
  }
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // What may follow a number or a literal: a space, a separator, or the end of the text.
  bool EndsToken(size_t pos) const {
    if (pos >= text_.size()) return true;
    const char c = text_[pos];
    return IsSpace(c) || c == ',' || c == '}' || c == ']';
  }
  // Int64 for any number token.
  bool Int64Token(int64_t& out);
  // The offset of the first '"', '\\' or control character at or after `pos`, or the size.
  static size_t StringStop(std::string_view text, size_t pos) {
    return FindStop<StopAlso::kControls, '"', '\\'>(text, pos);
  }
  template <bool kKeep>
  bool ReadString(std::string_view& out) {
    if (failed_ || !Space() || text_[pos_] != '"') return Failing();
    // Most strings have no escapes: found by the first scan.
    const size_t start = pos_ + 1;
    const size_t stop = StringStop(text_, start);
    if (stop < text_.size() && text_[stop] == '"') {
      out = text_.substr(start, stop - start);
      pos_ = stop + 1;
      return true;
    }
    return StringFrom<kKeep>(start, stop, out);
  }
  // The rest of a string with escapes, from its first stop at `stop`; unescaped into
  // scratch_ when kKeep, only checked otherwise.
  template <bool kKeep>
  bool StringFrom(size_t start, size_t stop, std::string_view& out);
  bool Open(char c, unsigned char kind) {
    if (failed_ || !Space() || text_[pos_] != c || open_.size() >= kMostOpen) return Failing();
    ++pos_;
    open_.push_back(static_cast<char>(kFirst | kind));
    return true;
  }
  // Whether the `n` bytes at `a` and at `b` are the same; short runs are compared in two
  // overlapping words instead of a call.
  static bool SameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8 && n <= 16) {
      return Load64(a) == Load64(b) && Load64(a + n - 8) == Load64(b + n - 8);
    }
    if (n >= 4 && n < 8) {
      return Load32(a) == Load32(b) && Load32(a + n - 4) == Load32(b + n - 4);
    }
    return std::memcmp(a, b, n) == 0;
  }
  static uint64_t Load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint32_t Load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // In the innermost container: true when another member or item follows (after its ','),
  // false at the closing `close` (consumed) or on failure.
  bool More(char close) {
    if (failed_ || open_.empty() || !Space()) return Failing();
    auto& top = reinterpret_cast<unsigned char&>(open_.back());
    if (text_[pos_] == close) {
      ++pos_;
      open_.pop_back();
      return false;
    }
    if ((top & kFirst) != 0) {
      top &= static_cast<unsigned char>(~kFirst);
      return true;
    }
    if (text_[pos_] != ',') return Failing();
    ++pos_;
    return true;
  }
  // A number token, checked against the grammar; `integer` as IsJSONNumber tells.
  bool NumberToken(std::string_view& token, bool& integer);
  bool Literal(std::string_view word);
  bool Failing() {
    failed_ = true;
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
  // The open containers, innermost last: kFirst while the first member or item is still to
  // come, kObject for an object.
  static constexpr unsigned char kFirst = 1, kObject = 2;
  std::string open_;
  std::string scratch_;  // strings with escapes, unescaped
};

// True when `text` is valid UTF-8.
bool IsValidUTF8(std::string_view text);

}  // namespace ovl::json
