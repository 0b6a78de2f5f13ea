#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovl::json {

using Element = simdjson::dom::element;

// A parsed JSON document. Elements obtained from it live as long as the document.
// Documents are movable; elements stay valid across a move.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Element root() const;

 private:
  friend Result<Document> ParseWhole(std::string_view bytes);

  // ParseWhole without its copy of the input, for bytes followed by SIMDJSON_PADDING readable
  // bytes: a simdjson::padded_string, or simdjson::padded_string_view(str) for a std::string
  // read with that much spare capacity (one with less is copied as ParseWhole does).
  Result<Document> ParseWholeInPlace(simdjson::padded_string_view bytes);
  friend Result<Document> ParseWholeInPlace(simdjson::padded_string_view bytes);
  friend Result<Document> ParseFirstValue(std::string_view bytes);
  struct State;
  std::unique_ptr<State> state_;
};

// Parses `bytes`, which must hold exactly one JSON value (white space around it allowed).
// Invalid UTF-8 inside strings and lone surrogate escapes read as U+FFFD; valid numbers
// of any size are accepted as long as no record field needs their value; a byte-order
// mark is a syntax error. Failure: the reader's message, e.g. "unexpected end of JSON input".
Result<Document> ParseWhole(std::string_view bytes);

// ParseWhole without its copy of the input, for bytes followed by SIMDJSON_PADDING readable
// bytes: a simdjson::padded_string, or simdjson::padded_string_view(str) for a std::string
// read with that much spare capacity (one with less is copied as ParseWhole does).
Result<Document> ParseWholeInPlace(simdjson::padded_string_view bytes);

// Parses the first JSON value of `bytes` and ignores whatever follows it, as an HTTP answer
// is read. Same leniency as ParseWhole. An empty or truncated input fails.
Result<Document> ParseFirstValue(std::string_view bytes);

// Finds which of `names` (the record's member names, all ASCII) a member called `key`
// fills: the name equal to `key` if there is one, else the first name equal to it under
// Unicode simple case folding (ASCII case, U+017F for "s", U+212A for "k"). -1 for none.
int MatchField(std::string_view key, std::span<const std::string_view> names);

// Field readers. Each takes the member's value and the member's name (for the message).
// null leaves the field as it is (optional fields and lists become absent); a value of
// another JSON type fails with "json: cannot unmarshal <type> into field <name> of type <t>".
Status ReadString(Element value, std::string_view name, std::string& out);
Status ReadOptionalString(Element value, std::string_view name, std::optional<std::string>& out);
Status ReadInt64(Element value, std::string_view name, int64_t& out);
Status ReadDouble(Element value, std::string_view name, double& out);
Status ReadOptionalDouble(Element value, std::string_view name, std::optional<double>& out);
Status ReadBool(Element value, std::string_view name, bool& out);
Status ReadStringList(Element value, std::string_view name,
                      std::optional<std::vector<std::string>>& out);

// Checks that `value` is an object (null counts as an empty object: returns false with no
// error so the caller leaves its record empty). Fails with the type message otherwise.
Result<bool> ExpectObject(Element value, std::string_view what);
// Checks that `value` is an array (null: returns false, no error).
Result<bool> ExpectArray(Element value, std::string_view what);

// The members of an object and the items of an array, by value. Iterate these, not
// `get_object().value_unsafe()`: in a range-for that would refer into a temporary result
// that is gone before the loop body runs.
inline simdjson::dom::object Members(Element object) { return object.get_object().value_unsafe(); }
inline simdjson::dom::array Items(Element array) { return array.get_array().value_unsafe(); }

// Decodes the members of a record: calls `field(index, value)`, which returns a Status, for
// each member of `object` whose name matches names[index] (see MatchField), in document
// order, and stops at the first failure. null counts as an empty record; another
// non-object value fails as ExpectObject says.
template <class Field>
Status DecodeFields(Element object, std::string_view what, std::span<const std::string_view> names,
                    Field&& field) {
  auto is_object = ExpectObject(object, what);
  if (!is_object) return std::unexpected(std::move(is_object).error());
  if (!*is_object) return {};
  for (auto [key, value] : Members(object)) {
    const int index = MatchField(key, names);
    if (index >= 0) OVL_TRY(field(static_cast<size_t>(index), value));
  }
  return {};
}

// The JSON type name of a value as used in messages: "string", "number", "object", ...
std::string_view TypeName(Element value);

}  // namespace ovl::json
