// The JSON reader: the whole-text, in-place, first-value and streamed-array parses must
// agree with one another; every string and member name they give is valid UTF-8; and every
// text a strict, independently written parser accepts (nesting up to kMaxDepth) is read,
// with the same structure, strings and names.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/reader.h"

namespace {

using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;
namespace json = ovl::json;

// Walks the whole value with a stack of cursors: every string and name valid UTF-8.
void CheckStrings(json::Value root, std::string_view input) {
  std::vector<json::Cursor> open;
  auto visit = [&](json::Value v) {
    if (auto s = v.AsString()) FUZZ_CHECK(IsValidUtf8(*s), Show(input));
    if (v.IsObject() || v.IsArray()) open.emplace_back(v);
  };
  visit(root);
  while (!open.empty()) {
    std::string_view key;
    json::Value value;
    if (!open.back().Next(key, value)) {
      open.pop_back();
      continue;
    }
    FUZZ_CHECK(IsValidUtf8(key), Show(input));
    visit(value);
  }
}

// The reader's value against the strict parser's, side by side with a stack. Numbers are
// not compared: a number beyond the double range reads as a marker only readers of fields
// see as a number.
void CheckSame(json::Value root, const ovl::fuzz::Value& strict, std::string_view input) {
  struct Pair {
    json::Cursor cursor;
    const ovl::fuzz::Value* strict;
    size_t next;
  };
  std::vector<Pair> open;
  auto compare = [&](json::Value v, const ovl::fuzz::Value& s, std::string_view key,
                     std::string_view strict_key) {
    FUZZ_CHECK(key == strict_key, Show(input));
    using Kind = ovl::fuzz::Value::Kind;
    switch (s.kind) {
      case Kind::kNull:
        FUZZ_CHECK(v.IsNull(), Show(input));
        break;
      case Kind::kBool:
        FUZZ_CHECK(v.AsBool() == s.boolean, Show(input));
        break;
      case Kind::kNumber:
        break;
      case Kind::kString:
        FUZZ_CHECK(v.AsString() == std::string_view(s.text), Show(input));
        break;
      case Kind::kArray:
      case Kind::kObject:
        FUZZ_CHECK(
            (s.kind == Kind::kArray ? v.IsArray() : v.IsObject()) && v.Size() == s.items.size(),
            Show(input));
        open.push_back({json::Cursor(v), &s, 0});
        break;
    }
  };
  compare(root, strict, "", "");
  while (!open.empty()) {
    Pair& top = open.back();
    std::string_view key;
    json::Value value;
    if (!top.cursor.Next(key, value)) {
      FUZZ_CHECK(top.next == top.strict->items.size(), Show(input));
      open.pop_back();
      continue;
    }
    const ovl::fuzz::Value& s = *top.strict;
    const size_t i = top.next++;
    FUZZ_CHECK(i < s.items.size(), Show(input));
    const std::string_view strict_key =
        s.kind == ovl::fuzz::Value::Kind::kObject ? std::string_view(s.keys[i]) : key;
    compare(value, s.items[i], key, strict_key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto whole = json::ParseWhole(input);
  std::string padded(input);
  padded.reserve(size + json::kParsePadding);
  auto in_place = json::ParseWholeInPlace(padded, padded.capacity() - padded.size());
  FUZZ_CHECK(whole.has_value() == in_place.has_value(), Show(input));
  if (!whole) {
    FUZZ_CHECK(whole.error().message() == in_place.error().message(),
               whole.error().message() + " / " + in_place.error().message());
  } else {
    const std::string text = json::ToString(whole->root());
    FUZZ_CHECK(text == json::ToString(in_place->root()), Show(input));
    CheckStrings(whole->root(), input);
    // The first value of a whole text is that text's value, whatever follows it.
    auto first = json::ParseFirstValue(input);
    FUZZ_CHECK(first.has_value(), Show(input));
    FUZZ_CHECK(json::ToString(first->root()) == text, Show(input));
    const size_t start = input.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos &&
        std::string_view("[{\"").find(input[start]) != std::string_view::npos) {
      auto followed = json::ParseFirstValue(std::string(input) + "}x");
      FUZZ_CHECK(followed.has_value() && json::ToString(followed->root()) == text, Show(input));
    }
  }
  if (auto first = json::ParseFirstValue(input)) CheckStrings(first->root(), input);

  const auto strict = ovl::fuzz::ParseStrict(input, static_cast<int>(json::kMaxDepth));
  if (strict) {
    FUZZ_CHECK(whole.has_value(), Show(input) + ": " + whole.error().message());
    CheckSame(whole->root(), *strict, input);
  }

  // The streamed reading of an array file: when it succeeds, the whole text parses and
  // each visited element is the same as the whole parse's.
  const size_t start = input.find_first_not_of(" \t\r\n");
  // The file reading sets up buffers of several MiB, which costs a hundred times the rest
  // of an input; one array in eight takes that path.
  if (start != std::string_view::npos && input[start] == '[' &&
      std::hash<std::string_view>()(input) % 8 == 0) {
    const std::string path = ovl::fuzz::WriteInputFile("json-reader", input);
    if (path.empty()) return 0;
    std::vector<std::string> items;
    const bool streamed = json::StreamArrayFile(path, [&](json::Value item) -> ovl::Status {
      CheckStrings(item, input);
      items.push_back(json::ToString(item));
      return {};
    });
    if (streamed) {
      FUZZ_CHECK(whole.has_value() && whole->root().IsArray(), Show(input));
      json::Cursor cursor(whole->root());
      std::string_view key;
      json::Value item;
      size_t i = 0;
      while (cursor.Next(key, item)) {
        FUZZ_CHECK(i < items.size() && json::ToString(item) == items[i], Show(input));
        ++i;
      }
      FUZZ_CHECK(i == items.size(), Show(input));
    }
  }
  return 0;
}
