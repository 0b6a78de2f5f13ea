#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/function_ref.h"

namespace ovl::json {

// A value inside a parsed Document: small, copied by value, valid while its document lives
// (also across a move of the document). A default Value is null.
class Value {
 public:
  Value();

  bool IsNull() const;
  bool IsObject() const;
  bool IsArray() const;
  // The text of a string value; nullopt for other types.
  std::optional<std::string_view> AsString() const;
  // The value of an integer that fits int64; nullopt otherwise.
  std::optional<int64_t> AsInt64() const;
  std::optional<bool> AsBool() const;
  // Number of items of an array, members of an object; 0 otherwise.
  size_t Size() const;
  // The member called exactly `key` of an object (the last one when repeated); nullopt when
  // there is none or this is not an object.
  std::optional<Value> Find(std::string_view key) const;

 private:
  friend struct Access;
  // The parser's own element, kept opaque so that no header needs the parser's.
  alignas(8) unsigned char storage_[16];
};

// A parsed JSON document. Values obtained from it live as long as the document.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;

 private:
  friend struct Access;
  friend Result<Document> ParseWhole(std::string_view bytes);
  friend Result<Document> ParseWholeInPlace(std::string_view bytes, size_t padding);
  friend Result<Document> ParseFirstValue(std::string_view bytes);
  friend Result<Document> ParseFirstValueInPlace(std::string_view bytes, size_t padding);
  struct State;
  std::unique_ptr<State> state_;
};

// The deepest nesting of arrays and objects a document may have; one level more is refused
// ("The JSON document was too deep ..."), except that an empty array or object may sit one
// level below the deepest one that holds something.
inline constexpr size_t kMaxDepth = 10000;

// Bytes a buffer must have readable after its data for ParseWholeInPlace to skip the copy.
inline constexpr size_t kParsePadding = 64;

// Parses `bytes`, which must hold exactly one JSON value (white space around it allowed).
// Invalid UTF-8 inside strings and lone surrogate escapes read as U+FFFD; valid numbers
// of any size are accepted as long as no record field needs their value; a byte-order
// mark is a syntax error. Failure: the reader's message, e.g. "unexpected end of JSON input".
Result<Document> ParseWhole(std::string_view bytes);

// ParseWhole without its copy of the input, when `padding` bytes (at least kParsePadding)
// are readable after `bytes` (a std::string read with that much spare capacity). With less,
// the input is copied as ParseWhole does.
Result<Document> ParseWholeInPlace(std::string_view bytes, size_t padding);

// Parses the first JSON value of `bytes` and ignores whatever follows it, as an HTTP answer
// is read. Same leniency as ParseWhole. An empty or truncated input fails.
Result<Document> ParseFirstValue(std::string_view bytes);

// Calls `visit` with each element of the JSON array that fills the file at `path`, in
// order, each parsed on its own with the rules of ParseWhole through a window that slides
// over the file, so memory stays near the size of the largest element instead of the file.
// Returns true when the file is exactly such an array and every visit succeeded. Returns
// false when the file cannot be read, is not a regular file (refused without waiting for a
// FIFO's writer), is anything but a well-formed array, or a visit failed: the caller then
// reads the file whole (ParseWhole), whose message is the reference, and undoes what the
// visits did.
// `progress`, when set, is told after each read how many of the file's bytes have been read.
// With a `wrapper` name, the array may also stand as the one member of a top-level object
// named so (exactly or without regard to case): {"conversations": [...]}.
using ReadProgress = std::function<void(uint64_t read, uint64_t total)>;
bool StreamArrayFile(const std::filesystem::path& path, FunctionRef<Status(Value)> visit,
                     const ReadProgress& progress = {}, std::string_view wrapper = {});

// How StreamArray ended.
struct StreamEnd {
  enum class Kind {
    kDone,     // the bytes were exactly a well-formed array and every visit succeeded
    kRefused,  // they were not such an array, or a visit failed
    kFailed,   // the source failed, or memory ran out
  };
  Kind kind = Kind::kDone;
  // kRefused: the first fault met ("invalid character ']' after array element", the
  // element's parse error, the visit's error); a text parsed whole may show an earlier-
  // ranking fault further on, so this is the message only where reading whole is no choice.
  // kFailed: the source's error, or "out of memory".
  std::optional<Error> error;
};

// StreamArrayFile over any source of `total` bytes (0 when unknown; only told to
// `progress`). Nothing is allocated from `total`: memory follows the largest element.
StreamEnd StreamArray(ByteSource& source, uint64_t total, FunctionRef<Status(Value)> visit,
                      const ReadProgress& progress = {}, std::string_view wrapper = {});

// ParseFirstValue for an answer held in a buffer with `padding` readable bytes after it:
// the usual answer, one JSON value and nothing else, is parsed in place in one pass; only
// another answer is looked at again as ParseFirstValue does. Same results and messages.
Result<Document> ParseFirstValueInPlace(std::string_view bytes, size_t padding);

// `value` written as compact JSON (for tests and diagnostics).
std::string ToString(Value value);

// True when `key` equals `name` under Unicode simple case folding restricted to what ASCII
// names can match: ASCII letters without regard to case, U+017F for "s", U+212A for "k".
bool FoldEquals(std::string_view key, std::string_view name);

// Which of `count` names (name(i), all ASCII) a member called `key` fills: the name equal
// to `key` if there is one, else the first one equal under FoldEquals. -1 for none.
template <class NameAt>
int MatchField(std::string_view key, size_t count, NameAt&& name) {
  for (size_t i = 0; i < count; ++i) {
    if (name(i) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (FoldEquals(key, name(i))) return static_cast<int>(i);
  }
  return -1;
}
inline int MatchField(std::string_view key, std::span<const std::string_view> names) {
  return MatchField(key, names.size(), [&](size_t i) { return names[i]; });
}

// Field readers. Each takes the member's value and the member's name (for the message).
// null leaves the field as it is (optional fields and lists become absent); a value of
// another JSON type fails with "json: cannot unmarshal <type> into field <name> of type <t>".
Status ReadString(Value value, std::string_view name, std::string& out);
Status ReadOptionalString(Value value, std::string_view name, std::optional<std::string>& out);
Status ReadInt64(Value value, std::string_view name, int64_t& out);
Status ReadDouble(Value value, std::string_view name, double& out);
Status ReadOptionalDouble(Value value, std::string_view name, std::optional<double>& out);
Status ReadBool(Value value, std::string_view name, bool& out);
Status ReadStringList(Value value, std::string_view name,
                      std::optional<std::vector<std::string>>& out);

// The same readers chosen by the field's type.
inline Status Read(Value v, std::string_view name, std::string& out) {
  return ReadString(v, name, out);
}
inline Status Read(Value v, std::string_view name, std::optional<std::string>& out) {
  return ReadOptionalString(v, name, out);
}
inline Status Read(Value v, std::string_view name, int64_t& out) { return ReadInt64(v, name, out); }
inline Status Read(Value v, std::string_view name, double& out) { return ReadDouble(v, name, out); }
inline Status Read(Value v, std::string_view name, std::optional<double>& out) {
  return ReadOptionalDouble(v, name, out);
}
inline Status Read(Value v, std::string_view name, bool& out) { return ReadBool(v, name, out); }
inline Status Read(Value v, std::string_view name, std::optional<std::vector<std::string>>& out) {
  return ReadStringList(v, name, out);
}

// Checks that `value` is an object (null counts as an empty object: returns false with no
// error so the caller leaves its record empty). Fails with the type message otherwise.
Result<bool> ExpectObject(Value value, std::string_view what);
// Checks that `value` is an array (null: returns false, no error).
Result<bool> ExpectArray(Value value, std::string_view what);

// Calls `visit` for each member of an object in document order, or each item of an array,
// stopping at the first failure. The value must be of that type (check it first).
Status ForEachMember(Value object, FunctionRef<Status(std::string_view key, Value value)> visit);
Status ForEachItem(Value array, FunctionRef<Status(Value item)> visit);

// The members of an object or the items of an array, one at a time, for decoders that keep
// their own stack of open values instead of recursing into nested ones. Valid while the
// document lives.
class Cursor {
 public:
  // Over `container`; a value that is neither object nor array has nothing to visit.
  explicit Cursor(Value container);
  // The next member (its name in `key`) or item (`key` left as it is); false at the end.
  bool Next(std::string_view& key, Value& value);

 private:
  friend struct Access;
  // The parser's own position and end, kept opaque like Value's element.
  alignas(8) unsigned char storage_[40];
};

// One member of a record: its JSON name and how its value is read into the record.
template <class Record>
struct Field {
  std::string_view name;
  Status (*read)(Value value, std::string_view name, Record& record);
};

namespace internal {
template <class T>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using Record = R;
};
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;
}  // namespace internal

// The field for a data member, read by the reader of its type:
//   constexpr json::Field<Token> kFields[] = {json::Bind<&Token::access_token>("access_token")};
template <auto Member>
constexpr Field<internal::RecordOf<Member>> Bind(std::string_view name) {
  return {name, [](Value v, std::string_view n, internal::RecordOf<Member>& r) {
            return Read(v, n, r.*Member);
          }};
}

// Decodes the members of a record: for each member of `object` whose name matches a field
// (see MatchField), in document order, runs that field's reader, stopping at the first
// failure. null counts as an empty record; another non-object value fails as ExpectObject
// says (`what` names the record in that message).
template <class Record>
Status DecodeRecord(Value object, std::string_view what, std::span<const Field<Record>> fields,
                    Record& out) {
  auto is_object = ExpectObject(object, what);
  if (!is_object) return std::unexpected(std::move(is_object).error());
  if (!*is_object) return {};
  return ForEachMember(object, [&](std::string_view key, Value value) -> Status {
    const int i = MatchField(key, fields.size(), [&](size_t k) { return fields[k].name; });
    if (i < 0) return {};
    const Field<Record>& field = fields[static_cast<size_t>(i)];
    return field.read(value, field.name, out);
  });
}

// The JSON type name of a value as used in messages: "string", "number", "object", ...
std::string_view TypeName(Value value);

}  // namespace ovl::json
