#pragma once

#include <cstddef>
#include <cstdint>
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
  bool BeginObject();
  bool BeginArray();
  // In an open object: the next member's name (unescaped; valid until the next string is
  // read), its ':' consumed. False at the closing '}' (consumed) or on failure.
  bool NextMember(std::string_view& key);
  // In an open array: true when another item follows. False at the closing ']' (consumed)
  // or on failure.
  bool NextItem() { return More(']'); }

  // Scalars. String: the unescaped text, valid until the next string is read.
  bool String(std::string_view& out) {
    if (failed_ || !Space() || text_[pos_] != '"') return Failing();
    // Most strings have no escapes: found by the first scan.
    const size_t start = pos_ + 1;
    const size_t stop = StringStop(text_, start);
    if (stop < text_.size() && text_[stop] == '"') {
      out = text_.substr(start, stop - start);
      pos_ = stop + 1;
      return true;
    }
    return StringFrom(start, stop, out);
  }
  // A number written as an integer that fits in int64.
  bool Int64(int64_t& out);
  // Any number that converts to a finite double without loss of range.
  bool Double(double& out);
  bool Null();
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
  // The offset of the first '"', '\\' or control character at or after `pos`, or the size.
  static size_t StringStop(std::string_view text, size_t pos) {
    return FindStop<StopAlso::kControls, '"', '\\'>(text, pos);
  }
  // The rest of String: a string with escapes, from its first stop at `stop`.
  bool StringFrom(size_t start, size_t stop, std::string_view& out);
  bool Open(char c, unsigned char kind);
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
