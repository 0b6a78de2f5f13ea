#include "json/reader.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "json/grammar.h"
#include "json/scan.h"
#include "json/writer.h"
#include "platform/input_file.h"
#include "platform/memory.h"

namespace ovl::json {

using Element = simdjson::dom::element;

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

// Converts between Value and the parser's element, which Value keeps in its storage.
struct Access {
  static_assert(sizeof(Element) <= sizeof(Value::storage_));
  static_assert(std::is_trivially_copyable_v<Element>);

  // A default Value (all zero bytes) stands for null.
  static Element Get(const Value& v) {
    static constexpr unsigned char kZero[sizeof(Value::storage_)] = {};
    if (std::memcmp(v.storage_, kZero, sizeof kZero) == 0) return Null();
    Element e;
    std::memcpy(static_cast<void*>(&e), v.storage_, sizeof e);
    return e;
  }
  static Element Null() {
    // Parsed once and never freed: elements of it stay valid for the life of the process.
    static const Element null = [] {
      auto* parser = new simdjson::dom::parser;
      Element e;
      if (parser->parse(std::string_view("null")).get(e) != simdjson::SUCCESS) std::abort();
      return e;
    }();
    return null;
  }
  static Value Make(Element e) {
    Value v;
    std::memcpy(v.storage_, static_cast<const void*>(&e), sizeof e);
    return v;
  }
};

namespace {
Element E(Value v) { return Access::Get(v); }
Value V(Element e) { return Access::Make(e); }

// What a Cursor keeps: a position and the end, of an object or of an array.
struct CursorState {
  enum class Kind : uint8_t { kNone, kObject, kArray } kind = Kind::kNone;
  union {
    struct {
      simdjson::dom::object::iterator at, end;
    } object;
    struct {
      simdjson::dom::array::iterator at, end;
    } array;
  };
  CursorState() : object{} {}
};
static_assert(std::is_trivially_copyable_v<simdjson::dom::object::iterator>);
static_assert(std::is_trivially_copyable_v<simdjson::dom::array::iterator>);
}  // namespace

Cursor::Cursor(Value container) : storage_{} {
  static_assert(sizeof(CursorState) <= sizeof(storage_));
  CursorState state;
  const Element e = E(container);
  simdjson::dom::object object;
  simdjson::dom::array array;
  if (e.get_object().get(object) == simdjson::SUCCESS) {
    state.kind = CursorState::Kind::kObject;
    state.object.at = object.begin();
    state.object.end = object.end();
  } else if (e.get_array().get(array) == simdjson::SUCCESS) {
    state.kind = CursorState::Kind::kArray;
    state.array.at = array.begin();
    state.array.end = array.end();
  }
  std::memcpy(storage_, static_cast<const void*>(&state), sizeof state);
}

bool Cursor::Next(std::string_view& key, Value& value) {
  CursorState state;
  std::memcpy(static_cast<void*>(&state), storage_, sizeof state);
  bool found = false;
  if (state.kind == CursorState::Kind::kObject && state.object.at != state.object.end) {
    key = state.object.at.key();
    value = V(state.object.at.value());
    ++state.object.at;
    found = true;
  } else if (state.kind == CursorState::Kind::kArray && state.array.at != state.array.end) {
    value = V(*state.array.at);
    ++state.array.at;
    found = true;
  }
  std::memcpy(storage_, static_cast<const void*>(&state), sizeof state);
  return found;
}

// The parser's own limit for kMaxDepth: it counts a value inside the deepest container as
// one level more (and an empty container as none).
constexpr size_t kParserDepth = kMaxDepth + 1;

struct Document::State {
  // The parser's own nesting limit is 1,024 levels; a failure to allocate here is reported
  // by the parse, which allocates again.
  State() {
    [[maybe_unused]] const auto error = parser.allocate(simdjson::SIMDJSON_PADDING, kParserDepth);
  }

  simdjson::dom::parser parser;
  Element root;
};

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const { return state_ ? V(state_->root) : Value(); }

Value::Value() : storage_{} {}

bool Value::IsNull() const { return E(*this).is_null(); }
bool Value::IsObject() const { return E(*this).is_object(); }
bool Value::IsArray() const { return E(*this).is_array(); }

std::optional<std::string_view> Value::AsString() const {
  std::string_view text;
  if (E(*this).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::optional<int64_t> Value::AsInt64() const {
  int64_t n = 0;
  if (E(*this).get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

std::optional<bool> Value::AsBool() const {
  bool b = false;
  if (E(*this).get_bool().get(b) != simdjson::SUCCESS) return std::nullopt;
  return b;
}

size_t Value::Size() const {
  const Element e = E(*this);
  simdjson::dom::array array;
  if (e.get_array().get(array) == simdjson::SUCCESS) return array.size();
  simdjson::dom::object object;
  if (e.get_object().get(object) == simdjson::SUCCESS) return object.size();
  return 0;
}

std::optional<Value> Value::Find(std::string_view key) const {
  simdjson::dom::object object;
  if (E(*this).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Value> found;
  for (auto [k, v] : object) {
    if (k == key) found = V(v);
  }
  return found;
}

std::string ToString(Value value) { return simdjson::to_string(E(value)); }

Status ForEachMember(Value object, FunctionRef<Status(std::string_view, Value)> visit) {
  // A named local: a range-for over get_object().value_unsafe() would refer into a
  // temporary that is gone before the loop body runs.
  simdjson::dom::object members;
  if (E(object).get_object().get(members) != simdjson::SUCCESS) return {};
  for (auto [key, value] : members) OVL_TRY(visit(key, V(value)));
  return {};
}

Status ForEachItem(Value array, FunctionRef<Status(Value)> visit) {
  simdjson::dom::array items;
  if (E(array).get_array().get(items) != simdjson::SUCCESS) return {};
  for (Element item : items) OVL_TRY(visit(V(item)));
  return {};
}

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kOutOfRange = "json: number out of range";

// A number too large for a double is replaced by this object before parsing, so the
// document still parses and only a reader that needs the value fails. The key cannot come
// from real member names: it starts with a NUL character.
constexpr std::string_view kOutOfRangeText = R"({"\u0000ovl-out-of-range":0})";
constexpr std::string_view kOutOfRangeKey{"\0ovl-out-of-range", 17};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

bool IsMarker(Element value) {
  if (!value.is_object()) return false;
  simdjson::dom::object obj = value.get_object().value_unsafe();
  if (obj.size() != 1) return false;
  return (*obj.begin()).key == kOutOfRangeKey;
}

// ---------------------------------------------------------------------------------------
// Finding the end of the first value.

constexpr size_t kNotFound = std::string_view::npos;

// True when `token`, the last thing in the input, could still grow into a valid scalar:
// "tru", "-", "1.", "1e+".
bool IsCutScalar(std::string_view token) {
  for (std::string_view literal : {"true", "false", "null"}) {
    if (token.size() < literal.size() && literal.starts_with(token)) return true;
  }
  if (token.empty()) return false;
  const char first = token.front();
  const char last = token.back();
  const bool numeric = first == '-' || (first >= '0' && first <= '9');
  return numeric && (last == '-' || last == '+' || last == '.' || last == 'e' || last == 'E');
}

// The offset of the quote that ends the string whose contents start at `pos`, or kNotFound
// when the input ends first. Looks at 16 bytes at a time for quotes only: a quote after an
// odd run of backslashes is escaped, so texts full of escapes ("\n") cost no extra stops.
size_t SkipString(std::string_view text, size_t pos) {
  const size_t start = pos;
  for (;;) {
    pos = FindStop<StopAlso::kNothing, '"'>(text, pos);
    if (pos >= text.size()) return kNotFound;
    size_t backslashes = 0;
    while (pos - backslashes > start && text[pos - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return pos;
    ++pos;
  }
}

// The offset just past the JSON value that starts at `pos`, or kNotFound when the input
// ends inside it. Only the extent is found (strings, escapes, bracket depth); whether the
// value is valid is left to the parser. A scalar ends at the first delimiter.
size_t FindValueEnd(std::string_view text, size_t pos) {
  const size_t n = text.size();
  if (pos >= n) return kNotFound;
  const char first = text[pos];
  if (first != '{' && first != '[' && first != '"') {
    size_t i = pos;
    while (i < n) {
      const char c = text[i];
      if (IsSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' ||
          c == '"') {
        break;
      }
      ++i;
    }
    if (i == n && IsCutScalar(text.substr(pos))) return kNotFound;
    return i == pos ? pos + 1 : i;
  }
  // Between strings only quotes and brackets matter: the scan jumps to the next of them.
  size_t depth = 0;
  for (size_t i = pos;; ++i) {
    i = FindStop<StopAlso::kNothing, '"', '{', '[', '}', ']'>(text, i);
    if (i >= n) break;
    const char c = text[i];
    if (c == '"') {
      i = SkipString(text, i + 1);
      if (i == kNotFound) return kNotFound;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (--depth == 0) {  // '}' or ']'
      return i + 1;
    }
  }
  return kNotFound;
}

std::string QuoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// ---------------------------------------------------------------------------------------
// Memory for large documents.

using memory::AdviseHugePages;
using memory::kHugePagesFrom;

// Sizes the parser for a `size`-byte document before parsing, the way the parser itself
// would, so the buffers can be advised first. The sizes advised are lower bounds of what
// simdjson 3.0.1 allocates (tape: 8 bytes, structural index: 4 bytes per input byte).
void PrepareParser(simdjson::dom::parser& parser, size_t size) {
  if (size < kHugePagesFrom || size > parser.max_capacity()) return;
  // The parse reports a failure. The nesting limit stays as it was set.
  if (parser.allocate(size, parser.max_depth()) != simdjson::SUCCESS) return;
  if (parser.doc.capacity() < size && parser.doc.allocate(size) != simdjson::SUCCESS) return;
  AdviseHugePages(parser.doc.tape.get(), size * sizeof(uint64_t));
  AdviseHugePages(parser.doc.string_buf.get(), size / 3 * 5);
  AdviseHugePages(parser.implementation->structural_indexes.get(), size * sizeof(uint32_t));
}

// ---------------------------------------------------------------------------------------
// Repairs applied only after the parser has refused the input.

// An empty string with room for `size` bytes plus the parser's padding, so the parser can
// read it in place.
std::string ReservePadded(size_t size) {
  std::string out;
  out.reserve(size + simdjson::SIMDJSON_PADDING);
  if (size >= kHugePagesFrom) AdviseHugePages(out.data(), size);
  return out;
}

// Replaces each byte that is not part of valid UTF-8 with U+FFFD (EF BF BD).
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out = ReservePadded(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t len = Utf8SequenceLength(p, end);
    if (len != 0) {
      p += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out.append("\xEF\xBF\xBD");
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  return out;
}

// Rewrites each "\uD800".."\uDFFF" escape inside a string that is not half of a valid
// surrogate pair to "\ufffd" (same length). Returns false when there was none.
bool ReplaceLoneSurrogates(std::string& text) {
  bool changed = false;
  const size_t n = text.size();
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = UnicodeEscapeAt(text, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (unit <= 0xDBFF) {
          const int low = UnicodeEscapeAt(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;  // a valid pair
            continue;
          }
        }
        text.replace(i + 2, 4, "fffd");
        changed = true;
        i += 5;
      } else {
        ++i;  // skip the escaped character
      }
    }
  }
  return changed;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a valid number token whose double value is out of range is too large (rather
// than too small): the position of its first significant digit plus its exponent.
bool Overflows(std::string_view token) {
  int64_t magnitude = 0;
  size_t i = token[0] == '-' ? 1 : 0;
  bool seen_digit = false;
  bool after_point = false;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    const char c = token[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen_digit && c == '0') {
      if (after_point) --magnitude;
    } else {
      seen_digit = true;
      if (!after_point) ++magnitude;
    }
  }
  if (!seen_digit) return false;
  if (i < token.size()) {
    int64_t exp = 0;
    size_t j = i + 1;
    const bool negative = token[j] == '-';
    if (token[j] == '+' || token[j] == '-') ++j;
    for (; j < token.size() && exp < 1'000'000'000; ++j) exp = exp * 10 + (token[j] - '0');
    magnitude += negative ? -exp : exp;
  }
  return magnitude > 0;
}

// The text that the parser reads as the double value of the number `token`: the shortest
// form of that value, kept a double by ".0" where it has neither point nor exponent, so an
// integer beyond int64 and uint64 reads as a double and a literal of any length (a
// mantissa of 655,360 digits with an exponent of -655,360 is 1.0) fits the parser's limits;
// a value too small for a double is 0. A value beyond the double range is the out-of-range
// marker object.
std::string DoubleText(std::string_view token) {
  double d = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (Overflows(token)) return std::string(kOutOfRangeText);
    d = token[0] == '-' ? -0.0 : 0.0;
  }
  std::string out = FormatNumber(d);
  if (out.find_first_of(".e") == std::string::npos) out.append(".0");
  return out;
}

// Rewrites the number tokens other than int64 and uint64 integers as DoubleText gives them,
// the parser having refused at least one of them. Fails on a token that is not a JSON
// number. Strings are copied untouched.
Result<std::string> RewriteNumbers(std::string_view text) {
  std::string out = ReservePadded(text.size() + 64);
  const size_t n = text.size();
  size_t run = 0;
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !IsDigit(c)) {
      ++i;
      continue;
    }
    const size_t j = NumberRunEnd(text, i);
    const std::string_view token = text.substr(i, j - i);
    bool integer = false;
    if (!IsJSONNumber(token, integer)) {
      return Fail("invalid JSON: invalid number " + std::string(token));
    }
    if (integer) {
      int64_t i64 = 0;
      uint64_t u64 = 0;
      const char* b = token.data();
      const char* e = b + token.size();
      const bool fits = std::from_chars(b, e, i64).ec == std::errc() ||
                        (token[0] != '-' && std::from_chars(b, e, u64).ec == std::errc());
      if (fits) {
        i = j;
        continue;
      }
    }
    out.append(text.substr(run, i - run));
    out.append(DoubleText(token));
    run = j;
    i = j;
  }
  out.append(text.substr(run));
  return out;
}

// ---------------------------------------------------------------------------------------
// Parsing.

// `text` was built with its capacity covering the padding, so the parser reads it in place.
simdjson::error_code ParseInto(simdjson::dom::parser& parser, const std::string& text,
                               Element& root) {
  return parser.parse(text).get(root);
}

std::string ErrorMessage(simdjson::error_code error) {
  return std::string("invalid JSON: ") + simdjson::error_message(error);
}

// Parses `text` into `parser` with the lenient rules: invalid UTF-8, lone surrogate escapes
// and out-of-range numbers are repaired and the text parsed again, each only after the
// parser has refused the text for that reason. `padded`: `text` is followed by
// SIMDJSON_PADDING readable bytes, so it is parsed in place.
Result<Element> ParseLenient(simdjson::dom::parser& parser, std::string_view text,
                             bool padded = false) {
  PrepareParser(parser, text.size());
  Element root;
  simdjson::error_code error;
  if (padded) {
    error = parser.parse(text.data(), text.size(), false).get(root);
  } else {
    // Copied once, into a padded buffer the parser reads in place; the parsed document
    // keeps its own copies of strings, so the buffer goes as soon as it is parsed.
    const std::unique_ptr<char[]> copy(new char[text.size() + simdjson::SIMDJSON_PADDING]);
    if (text.size() >= kHugePagesFrom) AdviseHugePages(copy.get(), text.size());
    std::memcpy(copy.get(), text.data(), text.size());
    std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    error = parser.parse(copy.get(), text.size(), false).get(root);
  }
  if (error == simdjson::SUCCESS) return root;

  std::string fixed;
  bool fixed_utf8 = false;
  bool fixed_surrogates = false;
  bool fixed_numbers = false;
  for (;;) {
    const std::string_view current = fixed.empty() ? text : std::string_view(fixed);
    if (error == simdjson::UTF8_ERROR && !fixed_utf8) {
      fixed_utf8 = true;
      fixed = ReplaceInvalidUtf8(current);
    } else if (error == simdjson::STRING_ERROR && !fixed_surrogates) {
      fixed_surrogates = true;
      if (fixed.empty()) {
        fixed = ReservePadded(text.size());
        fixed.append(text);
      }
      if (!ReplaceLoneSurrogates(fixed)) break;
    } else if (error == simdjson::NUMBER_ERROR && !fixed_numbers) {
      fixed_numbers = true;
      auto rewritten = RewriteNumbers(current);
      if (!rewritten) return std::unexpected(std::move(rewritten).error());
      fixed = std::move(*rewritten);
    } else {
      break;
    }
    error = ParseInto(parser, fixed, root);
    if (error == simdjson::SUCCESS) return root;
  }
  if (error == simdjson::EMPTY) return Fail(std::string(kUnexpectedEnd));
  return Fail(ErrorMessage(error));
}

// The message for a text the parser refused: a cut-off value, content after the first
// value, or the parser's own reason.
Error WholeTextError(simdjson::dom::parser& parser, std::string_view text, Error parse_error) {
  const size_t start = SkipSpace(text, 0);
  if (start == text.size()) return Error(std::string(kUnexpectedEnd));
  const size_t end = FindValueEnd(text, start);
  if (end == kNotFound) return Error(std::string(kUnexpectedEnd));
  const size_t after = SkipSpace(text, end);
  if (after == text.size()) return parse_error;
  // Something follows the first value: report that only if the first value itself is fine.
  auto first = ParseLenient(parser, text.substr(0, end));
  if (!first) return std::move(first).error();
  return Error("invalid character " + QuoteChar(text[after]) + " after top-level value");
}

// ---------------------------------------------------------------------------------------
// Field readers.

std::unexpected<Error> TypeError(Element value, std::string_view name, std::string_view type) {
  std::string message = "json: cannot unmarshal ";
  message.append(TypeName(V(value)));
  message.append(" into field ");
  message.append(name);
  message.append(" of type ");
  message.append(type);
  return Fail(std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Member names.

bool FoldEquals(std::string_view key, std::string_view name) {
  // Each name character matches one to three key bytes.
  if (key.size() < name.size() || key.size() > 3 * name.size()) return false;
  size_t k = 0;
  for (const char nc : name) {
    if (k >= key.size()) return false;
    const char kc = key[k];
    if (static_cast<unsigned char>(kc) < 0x80) {
      if (encoding::LowerASCII(kc) != encoding::LowerASCII(nc)) return false;
      ++k;
      continue;
    }
    const char lower = encoding::LowerASCII(nc);
    if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {  // U+017F long s
      k += 2;
    } else if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

Result<Document> ParseWhole(std::string_view bytes) {
  Document doc;
  doc.state_ = std::make_unique<Document::State>();
  auto root = ParseLenient(doc.state_->parser, bytes);
  if (!root) return Fail(WholeTextError(doc.state_->parser, bytes, std::move(root).error()));
  doc.state_->root = *root;
  return doc;
}

Result<Document> ParseWholeInPlace(std::string_view bytes, size_t padding) {
  if (padding < simdjson::SIMDJSON_PADDING) return ParseWhole(bytes);
  Document doc;
  doc.state_ = std::make_unique<Document::State>();
  auto root = ParseLenient(doc.state_->parser, bytes, /*padded=*/true);
  if (!root) return Fail(WholeTextError(doc.state_->parser, bytes, std::move(root).error()));
  doc.state_->root = *root;
  return doc;
}

Result<Document> ParseFirstValue(std::string_view bytes) {
  const size_t start = SkipSpace(bytes, 0);
  const size_t end = FindValueEnd(bytes, start);
  if (end == kNotFound) return Fail(std::string(kUnexpectedEnd));
  Document doc;
  doc.state_ = std::make_unique<Document::State>();
  auto root = ParseLenient(doc.state_->parser, bytes.substr(start, end - start));
  if (!root) return std::unexpected(std::move(root).error());
  doc.state_->root = *root;
  return doc;
}

Result<Document> ParseFirstValueInPlace(std::string_view bytes, size_t padding) {
  if (padding >= simdjson::SIMDJSON_PADDING) {
    Document doc;
    doc.state_ = std::make_unique<Document::State>();
    auto root = ParseLenient(doc.state_->parser, bytes, /*padded=*/true);
    if (root) {
      doc.state_->root = *root;
      return doc;
    }
  }
  return ParseFirstValue(bytes);
}

std::string_view TypeName(Value v) {
  const Element value = E(v);
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return IsMarker(value) ? "number" : "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

Status ReadString(Value v, std::string_view name, std::string& out) {
  const Element value = E(v);
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    out.assign(text);
    return {};
  }
  if (value.is_null()) return {};
  return TypeError(value, name, "string");
}

Status ReadOptionalString(Value v, std::string_view name, std::optional<std::string>& out) {
  const Element value = E(v);
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    out.emplace(text);
    return {};
  }
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return TypeError(value, name, "string");
}

Status ReadInt64(Value v, std::string_view name, int64_t& out) {
  const Element value = E(v);
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      out = value.get_int64().value_unsafe();
      return {};
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::UINT64:
      return Fail("json: cannot unmarshal number " +
                  std::to_string(value.get_uint64().value_unsafe()) + " into field " +
                  std::string(name) + " of type int64");
    case simdjson::dom::element_type::DOUBLE: {
      // The literal is gone; show the value, marked as a non-integer number.
      std::string text = FormatNumber(value.get_double().value_unsafe());
      if (text.find_first_of(".e") == std::string::npos) text.append(".0");
      return Fail("json: cannot unmarshal number " + text + " into field " + std::string(name) +
                  " of type int64");
    }
    default:
      return TypeError(value, name, "int64");
  }
}

Status ReadDouble(Value v, std::string_view name, double& out) {
  const Element value = E(v);
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return {};
    case simdjson::dom::element_type::INT64:
      out = static_cast<double>(value.get_int64().value_unsafe());
      return {};
    case simdjson::dom::element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return {};
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    default:
      return TypeError(value, name, "float64");
  }
}

Status ReadOptionalDouble(Value v, std::string_view name, std::optional<double>& out) {
  const Element value = E(v);
  if (value.is_null()) {
    out.reset();
    return {};
  }
  double d = 0;
  OVL_TRY(ReadDouble(v, name, d));
  out = d;
  return {};
}

Status ReadBool(Value v, std::string_view name, bool& out) {
  const Element value = E(v);
  bool b = false;
  if (value.get_bool().get(b) == simdjson::SUCCESS) {
    out = b;
    return {};
  }
  if (value.is_null()) return {};
  return TypeError(value, name, "bool");
}

Status ReadStringList(Value v, std::string_view name,
                      std::optional<std::vector<std::string>>& out) {
  const Element value = E(v);
  if (value.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return TypeError(value, name, "[]string");
  std::vector<std::string> items;
  items.reserve(array.size());
  for (Element item : array) {
    std::string_view text;
    if (item.get_string().get(text) == simdjson::SUCCESS) {
      items.emplace_back(text);
    } else if (item.is_null()) {
      items.emplace_back();
    } else {
      return TypeError(item, name, "string");
    }
  }
  out = std::move(items);
  return {};
}

size_t NumberRunEnd(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         ((text[pos] >= '0' && text[pos] <= '9') || text[pos] == '.' || text[pos] == 'e' ||
          text[pos] == 'E' || text[pos] == '+' || text[pos] == '-')) {
    ++pos;
  }
  return pos;
}

bool IsJSONNumber(std::string_view token, bool& integer) {
  const auto digit = [&](size_t at) {
    return at < token.size() && token[at] >= '0' && token[at] <= '9';
  };
  size_t i = 0;
  const size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i >= n) return false;
  if (token[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return false;
  }
  integer = true;
  if (i < n && token[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

int UnicodeEscapeAt(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = encoding::HexDigitValue(text[i]);
    if (h < 0) return -1;
    value = value * 16 + h;
  }
  return value;
}

Result<bool> ExpectObject(Value v, std::string_view what) {
  const Element value = E(v);
  if (value.is_object()) {
    if (IsMarker(value)) return Fail(std::string(kOutOfRange));
    return true;
  }
  if (value.is_null()) return false;
  return Fail("json: cannot unmarshal " + std::string(TypeName(v)) + " into " + std::string(what));
}

Result<bool> ExpectArray(Value v, std::string_view what) {
  const Element value = E(v);
  if (value.is_array()) return true;
  if (value.is_null()) return false;
  return Fail("json: cannot unmarshal " + std::string(TypeName(v)) + " into " + std::string(what));
}

// ---------------------------------------------------------------------------------------
// Streaming an array file.

namespace {

// The largest depth of one element: the array around it is one level of the whole file,
// so an element is refused exactly when the file parsed whole would be.
constexpr size_t kElementMaxDepth = kParserDepth - 1;
// First size of the read window; it grows to hold the largest element.
constexpr size_t kWindow = size_t{1} << 20;

// The file is read and cut into elements on a thread of its own, while the calling thread
// parses and visits the elements found so far: reading (a copy out of the page cache) and
// finding where each element ends take about as long as parsing them.
//
// The reading thread fills a chunk, records the extent of every complete element in it and
// hands it over; the bytes of an element cut off at the chunk's end start the next chunk.
// Chunks come back once visited and are filled again, so memory stays at a few chunks the
// size of the largest element.

// One piece of the file, with kParsePadding readable bytes after its capacity.
struct Chunk {
  enum class End { kMore, kDone, kBad };
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  size_t filled = 0;
  std::vector<std::pair<size_t, size_t>> items;  // offset and length of each element
  End end = End::kMore;  // kDone: the array ended well; kBad: it did not, or reading failed
};

class ArrayReader {
 public:
  ArrayReader(ByteSource& source, uint64_t size, const ReadProgress& progress,
              std::string_view wrapper)
      : source_(source), size_(size), progress_(progress), wrapper_(wrapper) {}
  ArrayReader(const ArrayReader&) = delete;
  ArrayReader& operator=(const ArrayReader&) = delete;
  ~ArrayReader() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // The next chunk in file order (waits for it); nullopt once the reader stopped.
  std::optional<Chunk> Next() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !full_.empty() || stopping_; });
    if (full_.empty()) return std::nullopt;
    Chunk chunk = std::move(full_.front());
    full_.pop_front();
    return chunk;
  }

  // Gives a visited chunk back to be filled again.
  void Return(Chunk chunk) {
    std::lock_guard guard(mutex_);
    chunk.items.clear();
    chunk.filled = 0;
    chunk.end = Chunk::End::kMore;
    free_.push_back(std::move(chunk));
    changed_.notify_all();
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Why the array ended badly, once a kBad chunk was handed over: the source's failure
  // (`failed`) or the fault in the array's syntax.
  const std::optional<Error>& fault() const { return fault_; }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kMostChunks = 3;

  // A chunk of at least `capacity` bytes: a returned one when there is one, a new one while
  // fewer than kMostChunks exist, else the first one returned. Empty when stopping.
  std::optional<Chunk> Take(size_t capacity) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return stopping_ || !free_.empty() || made_ < kMostChunks; });
    if (stopping_) return std::nullopt;
    Chunk chunk;
    if (!free_.empty()) {
      chunk = std::move(free_.back());
      free_.pop_back();
    } else {
      ++made_;
    }
    guard.unlock();
    if (chunk.capacity < capacity) {
      chunk.bytes.reset(new char[capacity + kParsePadding]);
      chunk.capacity = capacity;
    }
    return chunk;
  }

  // Hands a scanned chunk to the parsing side; false when stopping.
  bool Give(Chunk chunk) {
    std::lock_guard guard(mutex_);
    if (stopping_) return false;
    full_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }

  // Hands over the end of a badly ended array with its reason; set before the hand-over,
  // which publishes it to the parsing side.
  void GiveBad(Chunk chunk, Error why, bool failed) {
    fault_ = std::move(why);
    failed_ = failed;
    chunk.end = Chunk::End::kBad;
    Give(std::move(chunk));
  }

  // Reads until the chunk is full or the source ends; false when the source failed.
  bool Fill(Chunk& chunk) {
    while (chunk.filled < chunk.capacity) {
      auto got = source_.Read(chunk.bytes.get() + chunk.filled, chunk.capacity - chunk.filled);
      if (!got) {
        read_error_ = std::move(got).error();
        return false;
      }
      if (*got == 0) {
        eof_ = true;
        break;
      }
      chunk.filled += *got;
      read_ += *got;
    }
    if (progress_) {
      try {
        progress_(read_, size_);
      } catch (...) {
        // Progress is only shown; it never stops the reading.
      }
    }
    std::memset(chunk.bytes.get() + chunk.filled, 0, kParsePadding);
    return true;
  }

  void Run() {
    try {
      Scan();
    } catch (...) {
      // Out of memory (a chunk for an element larger than memory allows).
      GiveBad(Chunk(), Error("out of memory"), true);
    }
  }

  // Walks the array's syntax between the elements and finds where each element ends;
  // whether an element itself is valid is for the parser.
  void Scan() {
    enum class Expect {
      kOpen,
      kWrapperKey,    // after the '{' of a wrapping object
      kWrapperColon,  // after its one member's name
      kArrayOpen,     // after the ':'
      kFirstItem,
      kItem,
      kCommaOrClose,
      kWrapperClose,  // after the array, in a wrapping object
      kEnd
    } expect = Expect::kOpen;
    bool wrapped = false;
    const auto after_array = [&] { return wrapped ? Expect::kWrapperClose : Expect::kEnd; };
    std::optional<Chunk> chunk = Take(kWindow);
    if (!chunk) return;
    size_t pos = 0;
    bool filled = Fill(*chunk);
    for (;;) {
      if (!filled) {
        GiveBad(std::move(*chunk), std::move(*read_error_), true);
        return;
      }
      const std::string_view text(chunk->bytes.get(), chunk->filled);
      bool need_more = false;
      while (!need_more) {
        pos = SkipSpace(text, pos);
        if (pos == text.size()) {
          need_more = true;
          break;
        }
        const char c = text[pos];
        std::optional<std::string> bad;  // why `c` cannot stand here
        switch (expect) {
          case Expect::kOpen:
            if (c == '{' && !wrapper_.empty()) {
              ++pos;
              wrapped = true;
              expect = Expect::kWrapperKey;
              continue;
            }
            if (c != '[') {
              bad = std::string_view("{\"-0123456789tfn").find(c) != std::string_view::npos
                        ? "the top-level value is not an array"
                        : "invalid character " + QuoteChar(c) + " looking for beginning of value";
              break;
            }
            ++pos;
            expect = Expect::kFirstItem;
            continue;
          case Expect::kWrapperKey: {
            // The wrapping object's first member must be the array, named so (exactly or
            // without regard to case, without escapes); anything else is read whole.
            if (c != '"') {
              bad = "the top-level object does not begin with its " + std::string(wrapper_) +
                    " array";
              break;
            }
            const size_t end = FindValueEnd(text, pos);
            if (end == kNotFound || (end == text.size() && !eof_)) {
              need_more = true;
              continue;
            }
            const std::string_view key = text.substr(pos + 1, end - pos - 2);
            if (key.find('\\') != std::string_view::npos ||
                (key != wrapper_ && !FoldEquals(key, wrapper_))) {
              bad = "the top-level object does not begin with its " + std::string(wrapper_) +
                    " array";
              break;
            }
            pos = end;
            expect = Expect::kWrapperColon;
            continue;
          }
          case Expect::kWrapperColon:
            if (c != ':') {
              bad = "invalid character " + QuoteChar(c) + " after object key";
              break;
            }
            ++pos;
            expect = Expect::kArrayOpen;
            continue;
          case Expect::kArrayOpen:
            if (c != '[') {
              bad = "the top-level object's " + std::string(wrapper_) + " member is not an array";
              break;
            }
            ++pos;
            expect = Expect::kFirstItem;
            continue;
          case Expect::kWrapperClose:
            if (c != '}') {
              bad = "the top-level object holds more than its " + std::string(wrapper_) + " array";
              break;
            }
            ++pos;
            expect = Expect::kEnd;
            continue;
          case Expect::kCommaOrClose:
            if (c == ',') {
              expect = Expect::kItem;
            } else if (c == ']') {
              expect = after_array();
            } else {
              bad = "invalid character " + QuoteChar(c) + " after array element";
            }
            ++pos;
            break;
          case Expect::kEnd:
            bad = "invalid character " + QuoteChar(c) + " after top-level value";
            break;
          case Expect::kFirstItem:
            if (c == ']') {
              ++pos;
              expect = after_array();
              continue;
            }
            [[fallthrough]];
          case Expect::kItem: {
            const size_t end = FindValueEnd(text, pos);
            if (end == kNotFound || (end == text.size() && !eof_)) {
              need_more = true;
              continue;
            }
            chunk->items.emplace_back(pos, end - pos);
            pos = end;
            expect = Expect::kCommaOrClose;
            continue;
          }
        }
        if (bad) {
          GiveBad(std::move(*chunk), Error(std::move(*bad)), false);
          return;
        }
      }
      if (eof_) {
        if (expect == Expect::kEnd && pos == text.size()) {
          chunk->end = Chunk::End::kDone;
          Give(std::move(*chunk));
        } else {
          GiveBad(std::move(*chunk), Error(std::string(kUnexpectedEnd)), false);
        }
        return;
      }
      // The elements found go to the parsing side; the unfinished rest starts the next
      // chunk, which grows when that rest already fills most of one.
      const size_t rest = chunk->filled - pos;
      const size_t capacity = chunk->capacity - rest < kWindow / 4
                                  ? chunk->capacity * 2
                                  : std::max(kWindow, chunk->capacity);
      std::optional<Chunk> next = Take(capacity);
      if (!next) return;
      std::memcpy(next->bytes.get(), chunk->bytes.get() + pos, rest);
      next->filled = rest;
      if (chunk->items.empty()) {
        Return(std::move(*chunk));
      } else if (!Give(std::move(*chunk))) {
        return;
      }
      chunk = std::move(next);
      pos = 0;
      filled = Fill(*chunk);
    }
  }

  ByteSource& source_;
  const uint64_t size_;
  const ReadProgress& progress_;
  const std::string_view wrapper_;   // the member of a wrapping object that holds the array
  uint64_t read_ = 0;                // the reading thread's alone
  bool eof_ = false;                 // likewise
  std::optional<Error> read_error_;  // likewise
  std::optional<Error> fault_;       // written before the kBad chunk is handed over
  bool failed_ = false;              // likewise

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> full_;
  std::vector<Chunk> free_;
  size_t made_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Visits the elements of the array `reader` finds; see StreamArray.
StreamEnd Visit(ArrayReader& reader, FunctionRef<Status(Value)> visit) {
  using Kind = StreamEnd::Kind;
  simdjson::dom::parser parser;
  if (parser.allocate(simdjson::SIMDJSON_PADDING, kElementMaxDepth) != simdjson::SUCCESS) {
    return {Kind::kFailed, Error("out of memory")};
  }
  reader.Start();
  for (;;) {
    std::optional<Chunk> chunk = reader.Next();
    if (!chunk) return {Kind::kFailed, Error("reading stopped")};
    for (const auto& [offset, length] : chunk->items) {
      auto item = ParseLenient(parser, std::string_view(chunk->bytes.get() + offset, length),
                               /*padded=*/true);
      if (!item) return {Kind::kRefused, std::move(item).error()};
      if (auto visited = visit(V(*item)); !visited) {
        return {Kind::kRefused, std::move(visited).error()};
      }
    }
    const Chunk::End end = chunk->end;
    reader.Return(std::move(*chunk));
    if (end == Chunk::End::kDone) return {};
    if (end == Chunk::End::kBad) {
      return {reader.failed() ? Kind::kFailed : Kind::kRefused, reader.fault()};
    }
  }
}

}  // namespace

StreamEnd StreamArray(ByteSource& source, uint64_t total, FunctionRef<Status(Value)> visit,
                      const ReadProgress& progress, std::string_view wrapper) {
  ArrayReader reader(source, total, progress, wrapper);
  StreamEnd end = Visit(reader, visit);
  reader.Stop();
  return end;
}

bool StreamArrayFile(const std::filesystem::path& path, FunctionRef<Status(Value)> visit,
                     const ReadProgress& progress, std::string_view wrapper) {
  auto file = files::InputFile::Open(path);
  if (!file) return false;
  return StreamArray(*file, file->size(), visit, progress, wrapper).kind == StreamEnd::Kind::kDone;
}

}  // namespace ovl::json
