#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::json {

enum class Layout {
  kIndented,  // two spaces per level, for standard output and files
  kCompact,   // no whitespace between tokens, for request bodies
};

// Writes one JSON value token by token, with the program's output rules:
// - inside strings "<", ">", "&", U+2028 and U+2029 are written as \u escapes, control
//   characters as \n \r \t \b \f or \u00xx (lower-case hex), and every byte that is not
//   part of valid UTF-8 as \ufffd;
// - numbers are the shortest text that reads back as the same double, in exponent form
//   below 1e-6 and from 1e21 ("1e-7", "1e+21");
// - empty objects and arrays are "{}" and "[]" in both layouts.
// No line feed is written after the value; callers that write to standard output add it.
//
// The writer appends to a string. Given a stream, it flushes its buffer there whenever
// the buffer grows past a threshold, and in Flush(), so large documents stream.
class Writer {
 public:
  Writer(std::string& out, Layout layout);
  Writer(std::ostream& out, Layout layout);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The member name of the next value inside an object.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(int64_t value);
  // Non-finite values cannot be written as JSON numbers and are written as null.
  void Double(double value);
  void Bool(bool value);
  void Null();

  // Shorthands for an object member.
  void Member(std::string_view name, std::string_view text);
  void Member(std::string_view name, const char* text) { Member(name, std::string_view(text)); }
  void Member(std::string_view name, int64_t value);
  void Member(std::string_view name, bool value) {
    Key(name);
    Bool(value);
  }
  // A member of PlainObject: its name and the JSON text of its value (put in quotes when
  // `quoted`).
  struct PlainPart {
    std::string_view name;
    std::string_view value;
    bool quoted = false;
  };
  // A whole object of short plain members, with what goes before it, in one piece: the
  // text BeginObject, the members and EndObject would write. False, with nothing written,
  // when a name or a quoted value is not plain, or the object is not an item of an array
  // or an object's value within the nesting written in one piece.
  bool PlainObject(std::initializer_list<PlainPart> members);

  // A list of strings as an array.
  void StringArray(const std::vector<std::string>& items);

  // Items of the array open here written ahead by another writer of the same layout, at the
  // same nesting, from the array's first item on: each piece is appended as it is, then
  // CountItems says how many items the pieces held (the array must have none of its own).
  void Raw(std::string_view piece);
  void CountItems(int64_t count);

  // Sends buffered output to the stream (no-op for a string target).
  void Flush();

 private:
  void BeforeValue();
  // The usual member: a short plain name and a short plain value text (a number's, or a
  // string's with its quotes), written with the separator and indentation before it in
  // one piece. False, with nothing written, when it is not the usual case.
  bool PlainMember(std::string_view name, std::string_view value, bool quoted);
  void Open(char bracket);
  void Close(char bracket);
  void MaybeFlush() {
    if (stream_ != nullptr && own_.size() >= kFlushThreshold) Flush();
  }

  // The buffer of a stream-backed writer goes to the stream once it holds this many bytes.
  static constexpr size_t kFlushThreshold = 64 * 1024;

  std::string own_;
  std::string& out_;
  std::ostream* stream_ = nullptr;
  Layout layout_;
  // One entry per open container: how many values it holds so far.
  std::vector<int64_t> counts_;
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string with the escapes above.
void AppendQuoted(std::string& out, std::string_view text);
// The shortest round-trip text of `value` in the form described above.
std::string FormatNumber(double value);

// The length (1 to 4) of the valid UTF-8 sequence that starts at `p`, which is before `end`,
// or 0 when the byte at `p` is not part of valid UTF-8 (a stray continuation byte, a cut-off
// or overlong sequence, a surrogate, a value past U+10FFFF). Such bytes are taken one by one.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

}  // namespace ovl::json
