#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reading a JSON text held in memory token by token, in place, for answers large enough
// that a parsed document beside them would double the memory a command needs.
namespace ovl::json {

// A reader that takes one JSON value apart as the caller asks for its pieces. It accepts a
// strict subset of what the document parser (json_reader.h) reads the same way: anything it
// does not take as it stands (bad syntax, invalid UTF-8, lone surrogates, numbers out of
// range or of another kind than asked for, nesting deeper than kMaxDepth) makes it fail,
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
  // Fails the reader (for callers that meet something they do not take).
  void Fail() { failed_ = true; }

  // The kind of the next value, spaces skipped; kNone at the end of the text or on failure.
  Kind Peek();

  // Consumes '{' / '[' and opens the container.
  bool BeginObject();
  bool BeginArray();
  // In an open object: the next member's name (unescaped; valid until the next string is
  // read), its ':' consumed. False at the closing '}' (consumed) or on failure.
  bool NextMember(std::string_view& key);
  // In an open array: true when another item follows. False at the closing ']' (consumed)
  // or on failure.
  bool NextItem();

  // Scalars. String: the unescaped text, valid until the next string is read.
  bool String(std::string_view& out);
  // A number written as an integer that fits in int64.
  bool Int64(int64_t& out);
  // Any number that converts to a finite double without loss of range.
  bool Double(double& out);
  bool Null();
  // Consumes the next value whatever it is.
  bool Skip();

 private:
  bool Space();  // skips spaces; false at the end of the text
  bool Open(char c, unsigned char kind);
  // In the innermost container: true when another member or item follows (after its ','),
  // false at the closing `close` (consumed) or on failure.
  bool More(char close);
  bool NumberToken(std::string_view& token);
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
